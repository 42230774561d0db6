/*
 * Supplies the English message text for generated histories. It draws a random persona, holds
 * pools of opener and reply templates for each topic, and offers TextBank methods that expand and
 * style those templates. A template may begin with a flag list; condition checks the flags against
 * the speaker's side and the persona's milestone years, and expand then fills "{slot}" names
 * through slot and resolves "[a|b]" choices. line chooses a table, swapping in job, hobby, love or
 * generic lines when the random draws call for it, and retries rejected templates. paragraph joins
 * several openers into one long message, and voiced applies a person's Voice. caption and
 * longPaste build photo captions and a long itinerary through the same expansion.
 */
#include "tools/SampleText.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace kf::sample {
namespace {

using Lines = std::vector<const char*>;

// A template may start with "<flag,flag>" (all must hold): M or T (only the
// user, only the other side says it), cohab/!cohab, partnered, pet, niece,
// newjob/!newjob. "{slot}" is filled in, "[a|b|c]" picks one.
struct Pool {
    // Lines that can start a conversation; paragraph also chains them into long messages.
    Lines openers;
    // Answers to an opener. line uses them unless it swaps in kLoveReplies or kGenericReplies.
    Lines replies;
};

// Replies that fit any topic. line uses them for about a third of its replies, and it returns one
// of them when twelve templates in a row are rejected, even when an opener was asked for.
const Lines kGenericReplies = {
    "haha", "hahaha", "lol", "ok", "okay!", "sounds good", "yes!!", "omg", "wait what", "nooo",
    "love that", "same", "ugh", "for sure", "yep", "np", "thank you!", "ty", "can't wait", "right??",
    "true", "so good", "haha yes", "oh no", "fair", "I'm down", "perfect", "deal", "k", "yeah",
    "totally", "no way", "oh nice", "hmm", "good call", "agreed", "lmao", "wait really?", "aw",
    "that's wild", "makes sense", "ok cool", "yes please", "100%", "oof", "I know right",
};

// For romance replies, line takes this list on a 0.3 draw, before the generic draw.
const Lines kLoveReplies = {"love you", "love you too", "miss you", "❤️", "😘", "love you more"};

// Errands and meeting up. The cohab and !cohab flags split lines for a couple living together from
// lines for visiting; unflagged lines suit either.
Pool logistics() {
    return {{
        "<cohab>we're out of {grocery}, can you grab some on the way home?",
        "<cohab>on my way home, need anything?",
        "<cohab>did you take the trash out?",
        "<cohab>heading out now, home by {time}",
        "<cohab>running like 15 min late, sorry!!",
        "<cohab>can you move the laundry to the dryer when you get a sec",
        "<cohab>I'm at the store, [want|need] anything besides {grocery}?",
        "<cohab>rent is due {day}, I'll send you my half tonight",
        "<cohab>the landlord is coming by {day} to fix the sink",
        "<cohab>have you seen my keys anywhere",
        "<cohab>what time are you home tonight?",
        "<cohab>package came for you, left it by the door",
        "<cohab>I'm leaving work now",
        "<cohab>can you turn the oven on to 400? I'll be there in 10",
        "<cohab,pet>did you feed {pet} this morning?",
        "<!cohab>want to come over tonight?",
        "<!cohab>I can pick you up at {time}",
        "<!cohab>I'm outside!",
        "<!cohab>left my charger at your place again 🤦",
        "<!cohab>are we still on for {day}?",
        "<!cohab>what time should I come by?",
        "<!cohab>home safe, thanks for tonight",
        "parking is a nightmare, circling the block",
        "train's delayed again, ugh",
        "just landed",
        "omw",
        "5 min away",
        "here",
        "stuck in traffic on the bridge",
        "can you send me the address again?",
    }, {
        "yes please, and {grocery} if they have it",
        "nope we're good",
        "ok drive safe",
        "already did 😇",
        "no worries",
        "see you soon",
        "they're on the counter",
        "I think they're in your jacket pocket",
        "got it, thanks!",
        "can you also get {grocery}?",
        "coming down",
        "be there in 10",
        "which entrance?",
        "thanks love",
        "perfect, see you then",
        "I'll leave the door unlocked",
        "text me when you're close",
        "<cohab>I'll start dinner",
    }};
}

// Only the line flagged T is limited to the other side. All the rest can be said by either side,
// at any time.
Pool food() {
    return {{
        "dinner tonight? I'm thinking {food}",
        "I want {food} so bad right now",
        "made {dish} tonight and it was actually good!!",
        "have you been to {restaurant}? we should go",
        "that {food} place in {hood} was incredible",
        "trying a new recipe tonight: {dish}",
        "what do you want for dinner?",
        "ordering {food}, want anything?",
        "brunch {day}? {restaurant} does a great crème brûlée french toast",
        "I finally nailed the {dish} recipe",
        "found the best café near work, their croissants 🤤",
        "should we do {food} or {food} tonight",
        "<T>what was the name of that {food} place you liked?",
        "I'm starving",
        "the jalapeño poppers at the game were a mistake",
        "farmers market {day}? the peaches are back",
        "meal prepped for the whole week, I feel like an adult",
        "there's a new {food} spot on the corner, want to try it?",
    }, {
        "yes!! {food} sounds perfect",
        "ooh I'm down",
        "I had {food} for lunch, something else?",
        "omg yes",
        "send me the recipe",
        "save me some",
        "how was it?",
        "it's called {restaurant}",
        "let's do it",
        "I'll make a reservation",
        "I could eat",
        "lol always",
        "that place is so good",
        "I'll bring dessert",
    }};
}

// Registered as Topic::work. For 55% of work openers line takes the persona's job lines instead;
// newjob flags select lines by comparing the year with p_.newJob.
Pool workGeneric() {
    return {{
        "ugh today was so long",
        "{boss} just scheduled a meeting at 4:45 on a friday",
        "I think I'm getting promoted?? {boss} hinted at it",
        "work is insane this week",
        "finally done for the day",
        "<newjob>{coworker} showed me around today, everyone's so nice",
        "<newjob>really like the team at {company} so far",
        "<!newjob>I'm so done with {company} honestly",
        "<!newjob,M>had another interview today, I think it went well",
        "can't talk, stuck in meetings till 6",
        "performance reviews are next week 😬",
        "my commute today was brutal",
        "working from home today if you need me",
        "{coworker} brought donuts, best day",
        "got the quarterly numbers, we actually hit the goal",
    }, {
        "ugh I'm sorry",
        "that's amazing!!",
        "you deserve it",
        "proud of you",
        "hang in there",
        "lol classic {boss}",
        "want me to bring you coffee?",
        "that's so annoying",
        "omg congrats",
        "you're doing great",
        "same here honestly",
        "go home!!",
        "they're lucky to have you",
        "did you say something to {boss}?",
    }};
}

// Per job, in the order of jobNames().
const std::array<Lines, 3> kJobLines = {{
    {
        "the deploy broke prod again lol",
        "spent 4 hours on a bug that was a missing comma",
        "on call this week so I might be slow to reply",
        "sprint planning took the whole morning",
        "we shipped the new dashboard today!!",
        "code review from {coworker} was brutal but fair",
        "our standup went 45 min, it's supposed to be 15",
        "pager went off at 3am, I'm dead",
        "the migration finally finished, only took 9 hours",
        "demo went well, {boss} was happy",
    },
    {
        "just got off a 12, my feet are destroyed",
        "picked up an extra shift saturday",
        "night shifts this week so I'll be sleeping during the day",
        "the ER was packed all night",
        "charge nurse again today, so tired",
        "had the sweetest patient today, made my whole week",
        "they want us charting on the new system by monday",
        "{coworker} covered for me so I can make it {day}",
        "finally got my schedule for next month",
    },
    {
        "grading 90 essays this weekend, send help",
        "parent-teacher conferences tonight 😩",
        "my 4th period was actually amazing today",
        "field trip to the science museum tomorrow, wish me luck",
        "one of my students said I'm their favorite teacher 🥹",
        "the copier is broken AGAIN",
        "lesson plans for next week done finally",
        "{coworker} and I are co-teaching the unit on poetry",
        "only 12 more school days till summer",
    },
}};

// Per hobby, in the order of hobbyNames().
const std::array<Lines, 4> kHobbyLines = {{
    {
        "bouldering tonight?",
        "finally sent that V5 at [Vertical World|the gym]!!",
        "my forearms are so pumped I can't hold my phone",
        "they reset the whole cave at the gym",
        "want to climb outside this weekend? weather looks good",
        "tore a flapper, no climbing for a week 😭",
        "new shoes came in and they hurt so much",
        "gym at {time}?",
        "we should plan a climbing trip to Joshua Tree",
        "belay class was fun, you should come next time",
    },
    {
        "long run {day}? thinking 12 miles",
        "new PR on the 10k!! 48:12",
        "signed up for the half marathon in {month} 😬",
        "my knee is acting up again",
        "run club at the lake at 6am, you in?",
        "got rained on the whole way, worth it",
        "new shoes feel amazing",
        "training plan says 18 miles this weekend, send help",
        "did intervals at the track, legs are jelly",
    },
    {
        "my sourdough starter is finally alive",
        "made a loaf today, look at that crumb",
        "the bread came out flat again 😤",
        "want some focaccia? I made way too much",
        "trying croissants this weekend, wish me luck",
        "the bakery on {street} has a weekend class, want to come?",
        "fed the starter, his name is Doughbert now",
        "cinnamon rolls for brunch {day}, I'm bringing them",
        "bought a dutch oven, this is my life now",
    },
    {
        "got some great shots at the waterfront this morning",
        "golden hour was unreal tonight",
        "thinking about buying a new lens, talk me out of it",
        "editing photos all night",
        "want to do a photo walk {day}?",
        "my print got accepted for the gallery show!!",
        "film came back from the lab, some are really good",
        "sunrise at the point tomorrow? 5:40 am",
    },
}};

// Replies for Topic::hobby. Unlike the openers, they are shared by every hobby.
const Lines kHobbyReplies = {
    "I'm in", "can't tonight, next time?", "send a video!", "you're a beast", "let's go 💪",
    "how'd it go?", "that's so cool", "omg show me", "I'll come watch", "so impressive",
};

// "{dest}" comes from the persona's destination for the moment's year, so every travel line within
// one year names the same place.
Pool travel() {
    return {{
        "flights to {dest} dropped to ${price}!!",
        "should we do {dest} in {month}?",
        "<M>booked the airbnb in {dest}!!",
        "<M>I made a spreadsheet for the {dest} trip, don't laugh",
        "do you need a visa for {dest}?",
        "my passport expires next year, need to renew before {dest}",
        "what are you packing for {dest}?",
        "found a cute little hotel in {dest} near the old town",
        "can't stop thinking about {dest}",
        "ok officially counting down, {num} days till {dest}",
        "anyone have recs for {dest}?",
        "landed in {dest}!",
        "jet lag is destroying me",
        "we should go back to {dest} someday",
        "the train from the airport was so easy",
    }, {
        "omg yes book it",
        "I'm so in",
        "how much for two?",
        "let's do it!!",
        "I've always wanted to go",
        "send pics!!",
        "jealous",
        "have the best time",
        "I can take those days off",
        "that's so cheap",
        "wait show me the spreadsheet lol",
        "bring me back something",
        "safe travels ✈️",
    }};
}

// "{famEvent}" names the next family milestone when one is near; T lines are spoken by the other
// side and M lines by the user.
Pool family() {
    return {{
        "<T>did you talk to {sib} today?",
        "<T>are you coming home for {famEvent}?",
        "<T>call me when you get a chance, nothing urgent",
        "<T>how are you sweetie? haven't heard from you",
        "<T>did you get the package I sent?",
        "<T>don't forget {famEvent}!",
        "<T>made your favorite lasagna, come get some",
        "<T>grandma's doing better, she says thank you for the flowers",
        "<M>I'll call you this weekend, promise",
        "<M>booked my flight home for {famEvent}",
        "<M>how's grandma doing?",
        "<niece>{niece} is getting so big!!",
        "<niece>{niece} said her first word, it was 'dog'",
        "<niece>can I babysit {niece} next weekend?",
        "planning for {famEvent} is getting out of hand lol",
        "what should we get grandma for her birthday?",
        "the group photo from {famEvent} came out so cute",
        "dad finally figured out facetime",
        "is everyone ok with {day} for dinner?",
    }, {
        "love you too",
        "yes! can't wait",
        "I'll call tonight",
        "aw tell everyone hi",
        "not yet, I'll text them",
        "got it, thank you!!",
        "of course",
        "miss you guys",
        "ok will do",
        "omg so cute",
        "that's so sweet",
        "I'll be there",
    }};
}

// Every opener needs the pet flag, so none are used before p_.gotPet. "{subject}" and "{object}"
// are the pet's pronouns.
Pool pet() {
    return {{
        "<pet>{pet} ate a sock again 🙄",
        "<pet>look at {pet} sleeping",
        "<pet>vet appointment for {pet} on {day} at {time}",
        "<pet>can you walk {pet} at lunch?",
        "<pet,T>how's {pet}??",
        "<pet>{pet} learned to sit!!",
        "<pet>{pet} is being so dramatic about the rain",
        "<pet>we're almost out of {petKind} food",
        "<pet>{pet} stole a whole croissant off the counter",
    }, {
        "<pet>of course {subject} did",
        "send more pics",
        "so cute",
        "<pet>{pet} is the best",
        "<pet>I'll take {object} out at 1",
        "lol I love {object}",
        "<pet>give {object} a treat from me",
    }};
}

// "<M,partnered>" needs both flags: the user speaks, and the moment's year is at or after
// p_.metPartner.
Pool plans() {
    return {{
        "drinks {day}?",
        "are you free this weekend?",
        "want to grab lunch {day}?",
        "trivia at {bar} {day}, you in?",
        "we should hang out soon, it's been forever",
        "movie night at mine {day}?",
        "is {time} still good?",
        "running 10 min late sorry!!",
        "I'm here, grabbed a table in the back",
        "bbq at our place {day}, bring whoever",
        "tickets for {band} go on sale friday",
        "game night {day}? bring snacks",
        "coffee tomorrow morning?",
        "hike {day}? supposed to be sunny",
    }, {
        "yes!!",
        "can't this week, next week?",
        "I'm in",
        "what time?",
        "omw",
        "where?",
        "<M,partnered>let me check with {partner}",
        "count me in",
        "ugh I have a thing, rain check?",
        "see you there",
        "I'll bring chips",
    }};
}

// Flag-free lines, usable at any time by either side. paragraph also maps romance topics here.
Pool checkin() {
    return {{
        "how are you doing?",
        "thinking of you today",
        "rough day, can I call you later?",
        "hope the interview went well!!",
        "how did the appointment go?",
        "feeling so much better today",
        "I'm so tired lately",
        "sorry I've been MIA, work has been crazy",
        "just wanted to say hi",
        "how was your weekend?",
    }, {
        "I'm good! you?",
        "aw thank you",
        "of course, call anytime",
        "doing ok, just busy",
        "it went well I think!",
        "hang in there ❤️",
        "glad to hear it",
        "same, let's catch up soon",
    }};
}

// paragraph maps this topic to checkin, so these lines only appear in short messages.
Pool romance() {
    return {{
        "love you",
        "miss you already",
        "can't wait to see you tonight",
        "you looked so good today",
        "thank you for this morning",
        "happy anniversary 🥂",
        "I'm so lucky",
        "sleep well",
        "good morning ☀️",
        "counting down till friday",
        "<!cohab>had the best time tonight",
    }, {
        "love you more",
        "❤️❤️",
        "stop it 🥰",
        "miss you too",
        "you're the best",
        "good morning!!",
        "sleep well ❤️",
    }};
}

// Slots draw from fixed show, band, movie, book and team lists, independently on each use.
Pool media() {
    return {{
        "have you watched {show}? I'm obsessed",
        "no spoilers but the {show} finale 😱",
        "listening to the new {band} album on repeat",
        "we should see {movie}",
        "what are you reading these days?",
        "just finished {book}, it wrecked me",
        "did you see the {team} game last night?",
        "{team} won!!",
        "this podcast about the history of salt is weirdly great",
    }, {
        "not yet!! no spoilers",
        "it's so good",
        "I'm on episode 4",
        "ooh adding it to my list",
        "the ending though",
        "I cried",
        "ugh they lost again",
        "send me the link",
    }};
}

// paragraph maps celebrations to family lines, so these lines never appear in long messages.
Pool celebrate() {
    return {{
        "happy birthday!! 🎉🎂",
        "hope you have the best birthday",
        "happy new year!! 🎆",
        "merry christmas ❤️🎄",
        "happy thanksgiving!",
        "congrats on the new job!!",
        "congrats!!! so happy for you",
        "happy 4th!",
        "happy friday 🎉",
    }, {
        "thank you!!",
        "aww thanks ❤️",
        "you too!!",
        "same to you",
        "🥰",
        "thank youuu",
    }};
}

// Also the source of long messages on the logistics topic.
Pool home() {
    return {{
        "the sink is leaking again",
        "do you know a good plumber?",
        "thinking of repainting the living room, green?",
        "found a couch on marketplace for $200",
        "<T>how's the new apartment?",
        "the new place is so much better",
        "moving day is {day}, can you help?",
        "IKEA trip this weekend?",
        "the radiator is making that noise again",
    }, {
        "call the landlord",
        "I know a guy",
        "yes green!",
        "send pics",
        "I can help in the morning",
        "ugh not again",
    }};
}

// "{name}" is filled with the counterpart passed to line, and the T flag keeps that introduction
// on the other side.
Pool favor() {
    return {{
        "<T>hey it's {name}, we met at {bar}!",
        "is the bike still available?",
        "could you water my plants while I'm away?",
        "thanks again for the ride!",
        "can I borrow your ladder this weekend?",
        "just venmo'd you for the tickets",
        "got your package by mistake, I'll drop it off",
        "are you still selling the bookshelf?",
        "do you have a spare key for the bike room?",
    }, {
        "sure!",
        "no problem",
        "yes it is",
        "yep! when works?",
        "ha no worries",
        "got it, thanks",
        "I can drop it off {day}",
    }};
}

// "{friend}" and "{friend2}" are drawn separately from p_.friends.
Pool gossip() {
    return {{
        "ok I need to tell you something",
        "you will NOT believe who I ran into",
        "call me asap, nothing bad just tea ☕",
        "so… the date went well 👀",
        "{friend} and {friend2} broke up??",
        "I think {friend} is moving to {city2}",
    }, {
        "WHAT",
        "omg tell me everything",
        "calling you now",
        "no way",
        "👀👀👀",
        "I knew it",
    }};
}

// Short lines for group chats with colleagues; paragraph maps this topic to work.
Pool workGroup() {
    return {{
        "standup in 5",
        "who's in the office today?",
        "lunch at {time}?",
        "great job today team",
        "anyone have the deck from yesterday?",
        "is the wifi down for everyone",
        "{boss} is out today fyi",
        "happy friday everyone 🎉",
        "donuts in the kitchen",
        "reminder: offsite is {day}",
    }, {
        "on my way",
        "👍",
        "I'm in",
        "thanks!",
        "same here",
        "sent it to you",
        "🙌",
    }};
}

// Built once, on first use, and indexed by Topic. Topic::hobby is not assigned, so it keeps an
// empty Pool; line replaces it with the hobby tables before drawing.
const std::vector<Pool>& pools() {
    static const std::vector<Pool> all = [] {
        std::vector<Pool> v(static_cast<std::size_t>(Topic::count));
        v[std::size_t(Topic::logistics)] = logistics();
        v[std::size_t(Topic::food)] = food();
        v[std::size_t(Topic::work)] = workGeneric();
        v[std::size_t(Topic::travel)] = travel();
        v[std::size_t(Topic::family)] = family();
        v[std::size_t(Topic::pet)] = pet();
        v[std::size_t(Topic::plans)] = plans();
        v[std::size_t(Topic::checkin)] = checkin();
        v[std::size_t(Topic::romance)] = romance();
        v[std::size_t(Topic::media)] = media();
        v[std::size_t(Topic::celebrate)] = celebrate();
        v[std::size_t(Topic::home)] = home();
        v[std::size_t(Topic::favor)] = favor();
        v[std::size_t(Topic::gossip)] = gossip();
        v[std::size_t(Topic::workGroup)] = workGroup();
        return v;
    }();
    return all;
}

// Each list feeds the slot of the same meaning, and each use draws from it uniformly through
// rng.pick.
const Lines kGroceries = {"milk", "eggs", "coffee", "oat milk", "bread", "avocados", "limes", "olive oil",
                          "paper towels", "bananas", "parmesan", "tortillas", "butter", "ice cream"};
const Lines kFoods = {"thai", "pizza", "sushi", "tacos", "ramen", "pho", "indian", "burgers", "dumplings",
                      "mediterranean", "korean bbq", "poke", "pasta"};
const Lines kDishes = {"shakshuka", "mushroom risotto", "chicken tikka masala", "pad see ew", "lasagna",
                       "black bean soup", "miso salmon", "carbonara", "bibimbap", "crème brûlée"};
const Lines kRestaurants = {"Little Saigon Kitchen", "Osteria Lupa", "Taquería El Sol", "Marrow", "Noodle Bar 88",
                            "The Blue Door", "Café Margaux", "Sushi Kaze"};
const Lines kBars = {"the Anchor", "Pint & Pine", "the Owl", "Barrel House", "the Local"};
const Lines kShows = {"Severance", "The Bear", "Succession", "Ted Lasso", "Great British Bake Off",
                      "Only Murders in the Building", "Shōgun"};
const Lines kMovies = {"the new Dune", "Past Lives", "Everything Everywhere", "the Barbie movie", "Oppenheimer"};
const Lines kBands = {"Phoebe Bridgers", "Bon Iver", "Khruangbin", "Vampire Weekend", "Beyoncé", "Sigur Rós"};
const Lines kBooks = {"Tomorrow, and Tomorrow, and Tomorrow", "Pachinko", "Project Hail Mary", "Klara and the Sun",
                      "the Overstory"};
const Lines kTeams = {"Mariners", "Seahawks", "Sounders", "Kraken"};
const Lines kStreets = {"Pine St", "Alder Ave", "Rainier Ave", "Fremont Ave", "Olive Way"};
const Lines kCities2 = {"Denver", "Austin", "Portland", "Chicago", "Boston", "Toronto", "Vancouver"};
// Fills "{day}". Besides weekdays it holds relative phrases, so templates are written to read well
// with either, as in "drinks {day}?".
const Lines kDays = {"sunday", "monday", "tuesday", "wednesday", "thursday", "friday", "saturday",
                     "tomorrow", "tonight", "this weekend", "next week"};
// Times of day without am or pm, to fit templates such as "home by {time}".
const Lines kTimes = {"6", "6:30", "7", "7:30", "8", "noon", "5:45", "9"};
const Lines kMonths = {"january", "february", "march", "april", "may", "june", "july", "august",
                       "september", "october", "november", "december"};

// The order is significant. Persona::hobby indexes this list and the per-hobby line table alike,
// and Persona::job does the same for the job lists and both company lists in makePersona.
const std::vector<std::string> kHobbyNames = {"climbing", "running", "baking", "photography"};
const std::vector<std::string> kJobNames = {"software engineer", "nurse", "teacher"};

bool isFromMeFlag(const std::string& f) { return f == "M"; }

// Changes only the bytes A to Z. The bytes of multi-byte UTF-8 characters are all 0x80 or above,
// so they pass through unchanged.
void toLowerAscii(std::string& s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
}

// Resumes the search after the inserted text, so a replacement that contains from is not replaced
// again.
void replaceAll(std::string& s, const std::string& from, const std::string& to) {
    for (std::size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size())
        s.replace(pos, from.size(), to);
}

// Used by voiced only when voice.foreign is positive; English, or any other value, gives the
// single reply "ok".
const Lines& foreignReplies(Language lang) {
    static const Lines es = {"jajaja", "¿qué tal?", "¡qué bien!", "claro", "nos vemos mañana", "¡gracias!",
                             "¡Feliz cumpleaños! 🎉", "vale vale"};
    static const Lines fr = {"merci !!", "à plus !", "c'est génial", "bisous", "d'accord", "trop bien 😍"};
    static const Lines ja = {"了解！", "ありがとう😊", "また明日ね", "おめでとう🎉", "お疲れさま", "いいね！"};
    static const Lines zh = {"新年快乐！🧧", "好的", "谢谢！", "没问题", "哈哈哈"};
    static const Lines none = {"ok"};
    switch (lang) {
        case Language::spanish: return es;
        case Language::french: return fr;
        case Language::japanese: return ja;
        case Language::chinese: return zh;
        case Language::english: break;
    }
    return none;
}

}  // namespace

const std::vector<std::string>& hobbyNames() { return kHobbyNames; }
const std::vector<std::string>& jobNames() { return kJobNames; }

// Each name and trait is drawn independently from its own fixed list. Hobby and job are indices,
// and the job index also picks the old and new company, so the workplaces always match the job.
Persona makePersona(Rng& rng) {
    static const std::vector<std::string> users = {"Sam", "Alex", "Jordan", "Casey", "Riley", "Morgan", "Jamie"};
    static const std::vector<std::string> families = {"Parker", "Nguyen", "Garcia", "Brennan", "Lindqvist",
                                                      "Okafor", "Moreau"};
    static const std::vector<std::string> partners = {"Chris", "Dana", "Elena", "Marcus", "Priya", "Noah", "Léa"};
    static const std::vector<std::string> sibs = {"Katie", "Ben", "Megan", "Tyler", "Ana", "Lucas"};
    static const std::vector<std::string> sibPartners = {"Mike", "Rachel", "Tom", "Jess"};
    static const std::vector<std::string> nieces = {"Lily", "Emma", "Nora", "Ivy"};
    static const std::vector<std::string> bffs = {"Maya", "Dev", "Tess", "Omar", "Hannah", "Kai"};
    static const std::vector<std::string> bffs2 = {"Jules", "Nate", "Sofia", "Ravi", "Becca"};
    static const std::vector<std::string> pets = {"Biscuit", "Mochi", "Pepper", "Waffles", "Olive"};
    struct Place { const char* city; const char* hood; const char* area; };
    static const std::vector<Place> places = {{"Seattle", "Capitol Hill", "206"}, {"Portland", "Alberta", "503"},
                                              {"Chicago", "Logan Square", "312"}, {"Denver", "Highlands", "303"}};
    static const std::vector<std::string> oldCos = {"Brightline Logistics", "Mercy General", "Lincoln High"};
    static const std::vector<std::string> newCos = {"Fernleaf", "St. Anne's", "Westview Academy"};
    static const std::vector<std::string> dests = {"Lisbon", "Kyoto", "Mexico City", "Iceland", "Montréal",
                                                   "Oaxaca", "Copenhagen", "Seoul", "Barcelona", "Vancouver"};

    Persona p;
    p.me = rng.pick(users);
    p.family = rng.pick(families);
    p.partner = rng.pick(partners);
    p.sib = rng.pick(sibs);
    p.sibPartner = rng.pick(sibPartners);
    p.niece = rng.pick(nieces);
    p.bff = rng.pick(bffs);
    p.bff2 = rng.pick(bffs2);
    p.pet = rng.pick(pets);
    // A dog with probability 0.6, otherwise a cat; the pronoun is a separate coin flip.
    bool dog = rng.chance(0.6);
    p.petKind = dog ? "dog" : "cat";
    p.petPronoun = rng.chance(0.5) ? "he" : "she";
    const Place& place = rng.pick(places);
    p.city = place.city;
    p.hood = place.hood;
    p.areaCode = place.area;
    p.hobby = static_cast<int>(rng.below(kHobbyNames.size()));
    p.job = static_cast<int>(rng.below(kJobNames.size()));
    p.oldCompany = oldCos[std::size_t(p.job)];
    p.newCompany = newCos[std::size_t(p.job)];
    // Each boss is one of two fixed names, drawn independently for the old job and the new one.
    p.oldBoss = rng.chance(0.5) ? "Karen" : "Greg";
    p.newBoss = rng.chance(0.5) ? "Anita" : "Paul";
    std::vector<std::string> d = dests;
    rng.shuffle(d);
    // A shuffled copy is taken, and 9 of its 10 destinations are kept. slot uses the year of the
    // moment as the index, so each year of the history gets its own trip.
    p.destinations.assign(d.begin(), d.begin() + 9);
    return p;
}

// Tells whether one template flag holds for this speaker and moment. An empty flag always passes,
// and a leading "!" negates the rest recursively. Milestone flags compare the moment's year with
// the persona's year: for example, with movedIn 3 and a year of 2, "cohab" fails and "!cohab"
// passes. An unknown flag rejects the template.
bool TextBank::condition(const std::string& flag, bool fromMe, const Moment& when) const {
    if (flag.empty()) return true;
    if (flag[0] == '!') return !condition(flag.substr(1), fromMe, when);
    if (isFromMeFlag(flag)) return fromMe;
    if (flag == "T") return !fromMe;
    if (flag == "cohab") return when.year >= p_.movedIn;
    if (flag == "partnered") return when.year >= p_.metPartner;
    if (flag == "pet") return when.year >= p_.gotPet;
    if (flag == "niece") return when.year >= p_.nieceBorn;
    if (flag == "newjob") return when.year >= p_.newJob;
    return false;
}

std::string TextBank::slot(const std::string& name, const std::string& counterpart, const Moment& when,
                           Rng& rng) const {
    // The choice of coworkers, company and boss all switch at p_.newJob, so a line never mixes the
    // two jobs.
    const bool newJob = when.year >= p_.newJob;
    const auto& coworkers = newJob ? p_.newCoworkers : p_.oldCoworkers;
    if (name == "me") return p_.me;
    if (name == "name") return counterpart;
    if (name == "partner") return p_.partner;
    if (name == "sib") return p_.sib;
    if (name == "niece") return p_.niece;
    if (name == "pet") return p_.pet;
    if (name == "petKind") return p_.petKind;
    if (name == "subject") return p_.petPronoun;
    if (name == "object") return p_.petPronoun == "he" ? "him" : "her";
    if (name == "city") return p_.city;
    if (name == "city2") return rng.pick(kCities2);
    if (name == "hood") return p_.hood;
    if (name == "company") return newJob ? p_.newCompany : p_.oldCompany;
    if (name == "boss") return newJob ? p_.newBoss : p_.oldBoss;
    // Fixed fallback names stand in when the persona has no coworkers or friends to draw from.
    if (name == "coworker") return coworkers.empty() ? std::string("Sarah") : rng.pick(coworkers);
    if (name == "friend" || name == "friend2")
        return p_.friends.empty() ? std::string(name == "friend" ? "Leo" : "Ines") : rng.pick(p_.friends);
    if (name == "dest") {
        // The year is converted to an index and clamped. A negative year uses the first
        // destination, and a year past the end uses the last; with 9 destinations, year 12 gives
        // index 8.
        auto y = static_cast<std::size_t>(when.year < 0 ? 0 : when.year);
        return p_.destinations[y < p_.destinations.size() ? y : p_.destinations.size() - 1];
    }
    if (name == "famEvent") {
        struct Ev { double at; std::string what; };
        // Events are tried in this order, and one is named only if it lies ahead of the moment by
        // less than 0.6 years. The baby shower sits 0.2 years before nieceBorn. For example, with
        // sibWedding at 4.0, year 3.5 (0.5 ahead) gives the wedding, while year 3.3 (0.7 ahead)
        // moves on to the next event.
        const Ev events[] = {{p_.sibWedding, p_.sib + "'s wedding"},
                             {p_.nieceBorn - 0.2, "the baby shower"},
                             {p_.dadRetires, "dad's retirement party"},
                             {p_.momBirthday, "mom's 65th"}};
        for (const auto& e : events)
            if (when.year < e.at && e.at - when.year < 0.6) return e.what;
        // Seasonal fallback: months 10 and 11 give Thanksgiving, 12 gives Christmas, up to 5 gives
        // Easter, and the rest give the 4th.
        if (when.month >= 10) return when.month == 12 ? "Christmas" : "Thanksgiving";
        return when.month <= 5 ? "Easter" : "the 4th";
    }
    if (name == "grocery") return rng.pick(kGroceries);
    if (name == "food") return rng.pick(kFoods);
    if (name == "dish") return rng.pick(kDishes);
    if (name == "restaurant") return rng.pick(kRestaurants);
    if (name == "bar") return rng.pick(kBars);
    if (name == "show") return rng.pick(kShows);
    if (name == "movie") return rng.pick(kMovies);
    if (name == "band") return rng.pick(kBands);
    if (name == "book") return rng.pick(kBooks);
    if (name == "team") return rng.pick(kTeams);
    if (name == "street") return rng.pick(kStreets);
    if (name == "day") return rng.pick(kDays);
    if (name == "time") return rng.pick(kTimes);
    if (name == "month") return rng.pick(kMonths);
    // "{price}" always ends in 9. For example, a draw of 52 gives "529".
    if (name == "num") return std::to_string(rng.range(3, 40));
    if (name == "price") return std::to_string(rng.range(38, 95) * 10 + 9);
    // An unknown slot name is left in the text as "{name}", so it shows up in the output instead
    // of vanishing.
    return "{" + name + "}";
}

std::string TextBank::expand(const char* tpl, bool fromMe, const std::string& counterpart, const Moment& when,
                             Rng& rng, bool* rejected) const {
    std::string_view t(tpl);
    *rejected = false;
    // Only a "<" as the very first character starts a flag list, and every flag in it must hold.
    // On the first failure *rejected is set and an empty string is returned, so callers must check
    // the flag and not the text.
    if (!t.empty() && t[0] == '<') {
        std::size_t close = t.find('>');
        std::string flags(t.substr(1, close - 1));
        t.remove_prefix(close + 1);
        std::size_t start = 0;
        // Splits on commas, including the last flag. For "cohab,pet", "cohab" spans bytes 0 to 5;
        // then start is 6, no comma is found, and "pet" runs to the end; start becomes 10 and the
        // loop stops.
        while (start <= flags.size()) {
            std::size_t comma = flags.find(',', start);
            if (comma == std::string::npos) comma = flags.size();
            if (!condition(flags.substr(start, comma - start), fromMe, when)) {
                *rejected = true;
                return {};
            }
            start = comma + 1;
        }
    }
    std::string out;
    out.reserve(t.size() + 16);
    for (std::size_t i = 0; i < t.size(); ++i) {
        char c = t[i];
        if (c == '{') {
            std::size_t close = t.find('}', i);
            // Slot values are appended as they are and never expanded again, so braces or brackets
            // inside a value stay literal.
            out += slot(std::string(t.substr(i + 1, close - i - 1)), counterpart, when, rng);
            i = close;
        } else if (c == '[') {
            std::size_t close = t.find(']', i);
            std::string_view body = t.substr(i + 1, close - i - 1);
            std::vector<std::string_view> alts;
            std::size_t s = 0;
            // Splits the bracket body on "|". An empty alternative, as in "[x|]", is kept and can
            // be picked, which leaves nothing in its place.
            for (std::size_t bar; (bar = body.find('|', s)) != std::string_view::npos; s = bar + 1)
                alts.push_back(body.substr(s, bar - s));
            alts.push_back(body.substr(s));
            out += rng.pick(alts);
            i = close;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// Draws a template from the chosen table, retrying up to twelve times while templates are
// rejected. This matters for tables such as pet openers, where every line carries a flag that may
// fail for an early year.
std::string TextBank::line(Topic topic, bool opener, bool fromMe, const std::string& counterpart,
                           const Moment& when, Rng& rng) const {
    const Pool& pool = pools()[std::size_t(topic)];
    const Lines* lines = opener ? &pool.openers : &pool.replies;
    // Hobby lines come from the persona's hobby, or from the shared hobby replies, and not from
    // the pool.
    if (topic == Topic::hobby) lines = opener ? &kHobbyLines[std::size_t(p_.hobby)] : &kHobbyReplies;
    if (topic == Topic::work && opener && rng.chance(0.55)) lines = &kJobLines[std::size_t(p_.job)];
    // For romance replies, a failed 0.3 love draw still gets the 0.35 generic draw; any other
    // reply goes straight to the generic draw.
    if (!opener) {
        if (topic == Topic::romance && rng.chance(0.3)) lines = &kLoveReplies;
        else if (rng.chance(0.35)) lines = &kGenericReplies;
    } else if (rng.chance(0.25)) {
        // Conversations drift: a follow-up line that starts a new thought.
        if (topic != Topic::hobby && topic != Topic::work) lines = &pool.openers;
    }
    for (int attempt = 0; attempt < 12; ++attempt) {
        bool rejected = false;
        std::string s = expand(rng.pick(*lines), fromMe, counterpart, when, rng, &rejected);
        if (!rejected) return s;
    }
    return rng.pick(kGenericReplies);
}

// Builds a long message by joining rng.range(3, 6) openers on one topic. Topics with short or
// formulaic openers are first mapped to richer ones.
std::string TextBank::paragraph(Topic topic, bool fromMe, const std::string& counterpart, const Moment& when,
                                Rng& rng) const {
    static const Lines joiners = {"also ", "anyway ", "oh and ", "btw ", "", "", ""};
    // Long messages are about things worth telling at length.
    switch (topic) {
        case Topic::romance: topic = Topic::checkin; break;
        case Topic::celebrate: topic = Topic::family; break;
        case Topic::logistics: topic = Topic::home; break;
        case Topic::workGroup: topic = Topic::work; break;
        case Topic::favor: topic = Topic::plans; break;
        default: break;
    }
    int parts = static_cast<int>(rng.range(3, 6));
    std::vector<std::string> used;
    std::string out;
    for (int i = 0; i < parts; ++i) {
        std::string s = line(topic, true, fromMe, counterpart, when, rng);
        // Up to six redraws avoid repeating a sentence; a part that is still a duplicate after
        // them is left out, so the message may have fewer parts.
        for (int retry = 0; retry < 6 && std::find(used.begin(), used.end(), s) != used.end(); ++retry)
            s = line(topic, true, fromMe, counterpart, when, rng);
        if (std::find(used.begin(), used.end(), s) != used.end()) continue;
        used.push_back(s);
        // Three of the seven joiners are empty, so most sentences are joined with no lead word.
        std::string joiner = i == 0 ? std::string() : rng.pick(joiners);
        if (i > 0) {
            char last = out.back();
            // A sentence that does not already end in ".", "!" or "?" gets a full stop before the
            // next one starts. For example, "made lasagna tonight" followed by "btw omw" becomes
            // "made lasagna tonight. Btw omw".
            if (last != '!' && last != '?' && last != '.') out += '.';
            out += ' ';
            s = joiner + s;
        }
        // Each sentence starts with a capital unless the writer types in lower case.
        if (!s.empty() && s[0] >= 'a' && s[0] <= 'z') s[0] = static_cast<char>(s[0] - 'a' + 'A');
        out += s;
    }
    return out;
}

// Styles a text for a speaker, with each step depending on a probability in voice. A text under 24
// bytes may be replaced outright by a reply in the speaker's language. Otherwise the text is
// lowercased or its first letter capitalized, straight apostrophes may be swapped, a final "!" may
// be doubled, and an emoji may be appended. Most steps draw from rng only when their precondition
// holds, so the sequence of draws depends on the text.
std::string TextBank::voiced(std::string text, const Voice& voice, Rng& rng) const {
    if (voice.foreign > 0 && text.size() < 24 && rng.chance(voice.foreign))
        return rng.pick(foreignReplies(voice.language));
    if (rng.chance(voice.lowercase)) toLowerAscii(text);
    else if (!text.empty() && text[0] >= 'a' && text[0] <= 'z')
        text[0] = static_cast<char>(text[0] - 'a' + 'A');
    if (voice.curly > 0 && text.find('\'') != std::string::npos && rng.chance(voice.curly))
        replaceAll(text, "'", "\xE2\x80\x99");
    if (voice.doubleBang > 0 && !text.empty() && text.back() == '!' && rng.chance(voice.doubleBang)) text += "!";
    // A last byte at or above 0x80 means the text ends in a multi-byte character such as an emoji,
    // so no second one is added after it.
    const bool endsInSymbol = !text.empty() && static_cast<unsigned char>(text.back()) >= 0x80;
    if (!voice.emojis.empty() && !endsInSymbol && rng.chance(voice.emoji)) {
        text += ' ';
        text += rng.pick(voice.emojis);
    }
    return text;
}

// Captions are always written as the user's, with no counterpart. Lines with a pet or niece flag
// only pass after those milestone years, and eight rejections in a row fall back to "look".
std::string TextBank::caption(const Moment& when, Rng& rng) const {
    static const Lines captions = {"look at this", "view from today", "this is so us", "lol", "found this",
                                   "<pet>{pet} says hi", "from {dest}!", "dinner 😋", "<niece>{niece}!!"};
    for (int attempt = 0; attempt < 8; ++attempt) {
        bool rejected = false;
        std::string s = expand(rng.pick(captions), true, "", when, rng, &rejected);
        if (!rejected) return s;
    }
    return "look";
}

// Adds one line per day until the text reaches minBytes, counted in bytes, so multi-byte
// characters such as the dash count for more than one. The check runs before each day, so a header
// already longer than minBytes gets no days. The closing line is always added, which makes the
// result longer than minBytes.
std::string TextBank::longPaste(const Moment& when, std::size_t minBytes, Rng& rng) const {
    static const Lines mornings = {"coffee at the café by the hotel", "walking tour of the old town",
                                   "market by the river", "museum (book tickets ahead!)", "sleep in, we deserve it",
                                   "bike rental, 2 hrs", "hike to the viewpoint, bring water"};
    static const Lines afternoons = {"lunch somewhere cheap", "train to the coast, 1h40", "nap", "bookshop + gelato",
                                     "cooking class at 3", "thermal baths", "beach if it's warm"};
    static const Lines evenings = {"dinner at the place from the blog", "sunset at the lookout", "night market",
                                   "jazz bar, no reservation needed", "pack for the next leg", "tapas crawl"};
    // The destination follows the year of the moment, so the itinerary matches the trip the travel
    // lines talk about that year.
    std::string dest = slot("dest", "", when, rng);
    std::string out = "ok here's the whole plan for " + dest + " so we stop losing it, sorry it's long 😅\n\n";
    for (int day = 1; out.size() < minBytes; ++day) {
        out += "Day " + std::to_string(day) + " — morning: " + rng.pick(mornings) + "; afternoon: " +
               rng.pick(afternoons) + "; evening: " + rng.pick(evenings) + ".\n";
        // Every seventh day adds a budget line, for example after days 7 and 14.
        if (day % 7 == 0) out += "Budget check: about €" + std::to_string(rng.range(60, 180)) + " a day so far.\n";
    }
    out += "\nthat's it!! tell me what to cut";
    return out;
}

}  // namespace kf::sample
