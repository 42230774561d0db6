#pragma once
// The user's messages that stand out in their whole history, found by signals
// that need no dictionary of any language: how the other side reacted (tapbacks
// on the message, a quick and lively burst of answers), words the user tells
// in several chats within weeks, words the user never wrote before (more when
// they keep coming back), and a message unlike the user's usual ones. The harness weighs the signals;
// this only measures them, in one pass over every chat the user writes in.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "messages/ChatDB.h"

namespace kf::Disclosures {

// The words of a text as the scan compares them: lower-cased runs of letters
// (and the marks that join them) of at least `minLetters` letters; texts in
// scripts written without spaces are split by ICU's dictionary word breaks,
// where a word of two characters already says much.
std::vector<std::string> words(std::string_view text, std::size_t minLetters = 4);

// The scan as JSON: an array of the best messages by the weights the options
// give, each with its signals (see the source). Options (a JSON object, every
// member optional): "weights" (an object of signal name to number), "limit"
// (how many to return, default 500), "minScore" (default 0). Bad options give
// the defaults; never fails ("[]" at worst).
std::string scanJSON(std::span<const Chat> chats, const std::string& optsJSON);

}  // namespace kf::Disclosures
