#pragma once
// Which new sentences of an automatic update the user should see before they
// go public: those that speak of someone else, or of health, money or family
// matters. The privacy rules already keep out what may never be published;
// this holds back what may be published but should not be without a look.
// It errs on the side of holding: a held update costs a click.

#include <optional>
#include <string>
#include <vector>

namespace kf::UpdateReview {

enum class Topic { someoneElse, health, money, family };

// The topics of one sentence, in the order above. `names` are the names the
// update's sources give to other people (chat names); `ownerNames` the
// user's own, which never count as someone else.
std::vector<Topic> topicsOf(const std::string& sentence, const std::vector<std::string>& names,
                            const std::vector<std::string>& ownerNames);

// Why an update with these new sentences waits for the user, or nothing:
// "1 new sentence mentions someone else: look before it goes public".
std::optional<std::string> holdReason(const std::vector<std::string>& newSentences,
                                      const std::vector<std::string>& names,
                                      const std::vector<std::string>& ownerNames);

}  // namespace kf::UpdateReview
