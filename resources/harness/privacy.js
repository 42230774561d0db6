// privacy.js: what may be published, for facts and profile sentences alike:
// no contact details, identifiers, codes or answers to security questions,
// nothing sensitive about anyone, nothing said in confidence, no instructions
// to an assistant.

// ---- What may be published -------------------------------------------------
//
// Every fact and every sentence of the profile is checked before it is shown
// or returned. The checks read a normalised copy of the text, so that
// fullwidth or Arabic-Indic digits, unusual dashes, curly apostrophes and
// invisible characters cannot hide anything; losing a harmless sentence is the
// cheaper mistake, but the user's own job, interests, counts, date ranges and
// well-known places should still come through.

// `\b` knows only ASCII letters; these edges know every script.
const WB = "(?<![\\p{L}\\p{N}_])";
const WE = "(?![\\p{L}\\p{N}_])";

function wordsRe(alternatives, flags) {
    return new RegExp(WB + "(?:" + alternatives + ")" + WE, flags === undefined ? "iu" : flags);
}

// Zeros of the decimal digit runs that NFKC leaves alone.
const DIGIT_ZEROS = [0x660, 0x6f0, 0x7c0, 0x966, 0x9e6, 0xa66, 0xae6, 0xb66, 0xbe6, 0xc66, 0xce6, 0xd66,
    0xde6, 0xe50, 0xed0, 0xf20, 0x1040, 0x1090, 0x17e0, 0x1810, 0x1946, 0x19d0, 0x1a80, 0x1a90, 0x1b50,
    0x1bb0, 0x1c40, 0x1c50, 0xa620, 0xa8d0, 0xa900, 0xa9d0, 0xa9f0, 0xaa50, 0xabf0];

function asciiDigit(d) {
    const code = d.codePointAt(0);
    for (let i = 0; i < DIGIT_ZEROS.length; i++)
        if (code >= DIGIT_ZEROS[i] && code < DIGIT_ZEROS[i] + 10) return String(code - DIGIT_ZEROS[i]);
    return "0";   // a rarer script: only that it is a digit matters
}

function normalizeForChecks(text) {
    return String(text).normalize("NFKC")
        .replace(/[\u00ad\u200b-\u200d\u2060\ufeff]/g, "")
        .replace(/[\u2018\u2019\u201a\u201b\u2032\u02bc]/g, "'")
        .replace(/[\u201c\u201d\u201e\u201f\u2033]/g, "\"")
        .replace(/[\u2010-\u2015\u2212\u2e3a\u2e3b\ufe58\ufe63]/g, "-")
        .replace(/\p{Nd}/gu, function (d) { return d <= "9" ? d : asciiDigit(d); })
        .replace(/\s+/g, " ");
}

// A number followed by one of these, or after a currency sign, is a count or
// an amount, not an identifier.
const COUNT_AFTER = new RegExp("^\\s*\\+?\\s*(?:messages?|texts?|words?|e-?mails?|photos?|pictures?|videos?|" +
    "songs?|tracks?|albums?|books?|pages?|films?|movies?|games?|steps?|k?m|kms|kilomet(?:er|re)s?|miles?|" +
    "met(?:er|re)s?|feet|ft|kg|kilos?|lbs?|pounds?|calories|kcal|people|persons|followers?|subscribers?|" +
    "fans?|views?|likes?|downloads?|users?|customers?|members?|points?|runs?|hours?|hrs?|minutes?|mins?|" +
    "seconds?|days?|weeks?|months?|years?|times|chats?|conversations?|contacts?|friends?|items?|copies|" +
    "visitors?|tickets?|euros?|dollars?|unread|emojis?|voice notes?|replies|reactions?|tapbacks?|" +
    "attendees|runners|participants|stars?|reviews?|posts?|tweets?|acres?|plants?|records?|pieces?|" +
    "bottles?|cups?|kilometres|in total|altogether|of them)" + WE, "iu");
const CURRENCY_BEFORE = /[$\u20ac\u00a3\u00a5\u20b9\u20bd\u20a9]\s*$/;

function isCount(s, start, end) {
    return COUNT_AFTER.test(s.slice(end)) || CURRENCY_BEFORE.test(s.slice(0, start));
}

function matchIsCount(s, m) {
    return isCount(s, m.index, m.index + m[0].length);
}

// Whether any match of `re` in `s` passes `accept`.
function anyMatch(re, s, accept) {
    const all = new RegExp(re.source, re.flags.indexOf("g") < 0 ? re.flags + "g" : re.flags);
    let m;
    while ((m = all.exec(s)) !== null) {
        if (accept(m)) return true;
        if (m[0] === "") all.lastIndex++;
    }
    return false;
}

// Dates, years and ranges of them: "(2019-2021)", "12.03.2019-05.06.2021".
const DATE_TOKEN = "(?:(?:19|20)\\d{2}(?:[-/.]\\d{1,2}(?:[-/.]\\d{1,2})?)?|\\d{1,2}[-/.]\\d{1,2}[-/.](?:19|20)?\\d{2})";
const DATE_RUN = new RegExp("^[(\\[]?\\s*" + DATE_TOKEN + "(?:\\s*(?:[-/]|\\s|to)\\s*" + DATE_TOKEN + "){0,3}\\s*[)\\]]?$");
const PHONE_RUN = /\+?[(\[]?\d[\d ().\/\[\]-]{4,}\d/;
const PHONE_MIN_DIGITS = 7;
const LONG_DIGITS = /(?<![\d.,])\d{6,}(?![\d,]|\.\d)/;

// Phone numbers and long numbers of any kind: cards, accounts, ids.
function hasLongNumber(s) {
    return anyMatch(PHONE_RUN, s, function (m) {
        const run = m[0].trim();
        if (run.replace(/\D/g, "").length < PHONE_MIN_DIGITS || DATE_RUN.test(run)) return false;
        // "1 234 567 steps": a grouped or plain count.
        return !(/^\d+(?:[ .]\d{3})*$/.test(run) && matchIsCount(s, m));
    }) || anyMatch(LONG_DIGITS, s, function (m) { return !matchIsCount(s, m); });
}

const TLDS = "com|net|org|edu|gov|mil|int|info|biz|io|co|ai|app|dev|me|ly|gg|tv|fm|xyz|site|online|store|" +
    "shop|blog|link|page|club|tech|art|design|news|live|email|cloud|space|world|uk|us|ca|au|nz|ie|de|fr|es|" +
    "it|nl|be|ch|at|se|no|dk|fi|pl|pt|br|mx|ar|cl|ru|ua|jp|cn|kr|in|za|eu|cc|so|to|sh|im|ws|la|id|vn|tr|" +
    "gr|cz|hu|ro|il|sg|hk|tw|my|ph|th|ae|sa|ng|ke";

const EMAIL = /[\p{L}\p{N}._%+-]+ ?@ ?[\p{L}\p{N}-]+(?:\.[\p{L}\p{N}-]+)*\.\p{L}{2,}/u;
const SPELLED_AT = /[\p{L}\p{N}._%+-]+\s*[\[({<]\s*at\s*[\])}>]\s*[\p{L}\p{N}-]/iu;
const URL = /\b(?:https?|ftp):\/\/|\bwww\d?\.[\p{L}\p{N}-]/iu;
// Lower-case endings only, so "ASP.NET" or a missing space after "U.S." stay.
const DOMAIN = new RegExp(WB + "[\\p{L}\\p{N}][\\p{L}\\p{N}-]*(?:\\.[\\p{L}\\p{N}-]+)*\\.(?:" + TLDS + ")" +
    "(?![\\p{L}\\p{N}_-]|\\.[\\p{L}\\p{N}])", "u");
// "gmail dot com", "example[dot]org"; not "the dot com era".
const SPELLED_DOMAIN = new RegExp(WB + "(?!(?:the|a|an|this|that)\\s)[\\p{L}\\p{N}-]+\\s*(?:[\\[({<]\\s*dot\\s*" +
    "[\\])}>]|\\s+dot\\s+)\\s*(?:com|net|org|edu|gov|io|info|biz|app|dev|uk|de|fr|es|nl|ca|au)" + WE, "iu");

const HANDLE_AT = /(?<![\p{L}\p{N}._%+-])@[\p{L}\p{N}_](?:[\p{L}\p{N}_.]*[\p{L}\p{N}_])?/u;
const HANDLE_NAMED = new RegExp(WB + "(?:user ?names?|handles?|logins?|log-ins?|gamer ?tags?|screen ?names?)" +
    "(?:\\s+(?:for|on|at)\\s+[^.]{1,20}?)?\\s*(?:is|was|:|=)\\s*[\"']?[\\p{L}\\p{N}_.]{3,}", "iu");
const PLATFORMS = "instagram|insta|ig|twitter|tiktok|snapchat|snap|discord|telegram|threads|bluesky|mastodon|" +
    "github|gitlab|reddit|twitch|youtube|linkedin|facebook|fb|psn|xbox|spotify|soundcloud|tumblr|" +
    "pinterest|venmo|cash ?app|paypal|revolut|whatsapp|wechat|skype";
const PLATFORM_SLOT = "\\s*(?:account|handle|profile|user ?name|page|channel|id|tag|name)?";
const PLATFORM_HANDLE = new RegExp(WB + "(?:" + PLATFORMS + ")" + PLATFORM_SLOT + "\\s*(?:[:=]\\s*[\"']?[\\p{L}\\p{N}_.]{3,}|" +
    "\\s(?:is|as|under|called|named)\\s+[\"']?(?=[\\p{L}\\p{N}_.]*[_.\\d])[\\p{L}\\p{N}_.]{3,}|" +
    "\\sas\\s+(?!(?:well|part|soon|often|much|many|an?|the|your|his|her|their|a way|usual|always)" + WE + ")[\"']?[\\p{L}\\p{N}_.]{3,}" + WE + ")", "iu");
const TAGGED_NAME = /[\p{L}\p{N}_.]{2,}#\d{4}(?!\d)/u;

const MONTHS = "jan(?:uary)?|feb(?:ruary)?|mar(?:ch)?|apr(?:il)?|may|june?|july?|aug(?:ust)?|sept?(?:ember)?|" +
    "oct(?:ober)?|nov(?:ember)?|dec(?:ember)?|janvier|f\u00e9vrier|mars|avril|mai|juin|juillet|ao\u00fbt|" +
    "septembre|octobre|novembre|d\u00e9cembre|enero|febrero|marzo|abril|mayo|junio|julio|agosto|septiembre|" +
    "octubre|noviembre|diciembre|januar|februar|m\u00e4rz|juni|juli|oktober|dezember";
const BIRTH_WORD = wordsRe("born|birthdays?|birth ?date|date of birth|dob|b-?days?|geboren|geburtstag|n\u00e9e?|" +
    "nacid[oa]|cumplea\u00f1os|anniversaire|compleanno");
const DAY_AND_MONTH = new RegExp(WB + "(?:\\d{1,2}(?:st|nd|rd|th)?(?:\\s+of)?\\s+(?:" + MONTHS + ")" + WE + "|" +
    "(?:" + MONTHS + ")\\.?\\s+\\d{1,2}(?:st|nd|rd|th)?" + WE + "|\\d{1,2}[./-]\\d{1,2}(?:[./-]\\d{2,4})?" + WE +
    "|\\d{4}-\\d{1,2}-\\d{1,2}|the\\s+\\d{1,2}(?:st|nd|rd|th)" + WE + ")", "iu");

const UK_POSTCODE = /\b(?:[A-Z]{1,2}\d[A-Z\d]?|GIR) ?\d[A-Z]{2}\b/;
const CA_POSTCODE = /\b[A-Z]\d[A-Z] ?\d[A-Z]\d\b/;
const ZIP_PLUS4 = /\b\d{5}-\d{4}\b/;
const POSTCODE_WORD = new RegExp(WB + "(?:zip(?: ?code)?|post ?code|postal code|code postal|postleitzahl|plz|" +
    "c\u00f3digo postal|codice postale)" + WE + "[^.]{0,15}?\\d", "iu");
const POSTCODE_ABBREVIATION = /\b(?:PLZ|CAP|CEP)\b[^.]{0,10}?\d/;
const FIVE_DIGITS = /(?<![\d.,:\/-])\d{5}(?![\d,:\/]|\.\d|-\d)/;

function hasPostcode(s) {
    return UK_POSTCODE.test(s) || CA_POSTCODE.test(s) || ZIP_PLUS4.test(s) || POSTCODE_WORD.test(s) ||
        POSTCODE_ABBREVIATION.test(s) || anyMatch(FIVE_DIGITS, s, function (m) { return !matchIsCount(s, m); });
}

const PLATE_WORD = new RegExp(WB + "(?:licen[cs]e plates?|number ?plates?|plate numbers?|plates?|registration(?: number)?|" +
    "reg(?:istration)? (?:no|number)|kenteken|kennzeichen|matr\u00edcula|matricula|immatriculation|plaque|targa)" + WE, "iu");
// Upper-case letters and digits mixed, as plates are written.
const PLATE_VALUE = /(?<![A-Za-z0-9])(?=[A-Z0-9 -]*\d)(?=[A-Z0-9 -]*[A-Z])[A-Z0-9]{1,4}(?:[ -]?[A-Z0-9]{1,4}){1,2}(?![A-Za-z0-9])/;
const PLATE_SHAPES = [
    /\b[A-Z]{2}\d{2} ?[A-Z]{3}\b/,                                            // AB12 CDE
    /\b(?=[A-Z0-9-]*\d)(?=[A-Z0-9-]*[A-Z])[A-Z0-9]{1,3}-[A-Z0-9]{2,3}-[A-Z0-9]{1,3}\b/,   // AB-123-CD, 12-ABC-3
    /(?<![\p{L}\p{N}-])[A-Z\u00c4\u00d6\u00dc]{1,3}-[A-Z]{1,2} ?\d{1,4}[EH]?\b/u,      // B-MW 1234
    /\b\d[A-Z]{3}\d{3}\b/,                                                     // 7ABC123
];

function hasPlate(s) {
    if (PLATE_SHAPES.some(function (re) { return re.test(s); })) return true;
    const m = PLATE_WORD.exec(s);
    return m !== null && PLATE_VALUE.test(s.slice(m.index + m[0].length, m.index + m[0].length + 30));
}

// Words that describe a password rather than give it.
const PASSWORD_WORDS = "passwords?|passcodes?|passphrases?|passwort|mot de passe|contrase\u00f1as?|senha|wachtwoord|pwd|pw|" +
    "has\u0142o|parola|\u015fifre|\u043f\u0430\u0440\u043e\u043b\u044c";
const PASSWORD = new RegExp(WB + "(?:" + PASSWORD_WORDS + ")(?:\\s+(?:for|to|of|on)\\s+(?:the\\s+|your\\s+|his\\s+|" +
    "her\\s+|their\\s+)?[\\p{L}\\p{N}' -]{1,20}?)?\\s*(?:is|was|:|=)\\s*(?!(?:strong|weak|long|short|secure|" +
    "simple|easy|hard|complicated|the same|different|always|never|usually|often|written|saved|stored|shared|" +
    "changed|reset|forgotten|a mess|impossible|terrible|unique|random)" + WE + ")[\"'\\p{L}\\p{N}#*!]", "iu");
const PIN = new RegExp(WB + "PIN" + WE + "[^.]{0,20}?\\d{3,8}", "u");
const PIN_LOWER = new RegExp(WB + "(?:pin ?(?:code|number)|passcode)" + WE + "[^.]{0,20}?\\d{3,8}", "iu");
const CODE_VALUE = new RegExp(WB + "(?:codes?|combination|combo)" + WE + "[^.]{0,30}?(?:is|was|:|=)\\s*[#*]?\\d(?:[\\s-]?\\d){2,}", "iu");
const LOCK_CODE = new RegExp(WB + "(?:door|gate|entry|entrance|access|alarm|building|lockbox|key ?safe|key ?box|" +
    "garage|buzzer|intercom|keypad|safe|locker|padlock|lock|security|wi-?fi|wlan|router)\\s+(?:code|pin|combination|" +
    "combo|number)" + WE + "[^.]{0,20}?[#*]?\\d(?:[\\s-]?\\d){2,}", "iu");

const CARD_ENDING = new RegExp(WB + "(?:ending|ends|last (?:4|four)(?: digits)?)(?:\\s+(?:in|with|of|are|is))?\\s*[:#]?\\s*" +
    "(\\d{3,4})" + WE, "iu");
const MASKED_NUMBER = /(?:[xX]{3,}|[*\u2022\u00b7]{2,})[\s-]*\d{3,4}(?!\d)|\.{3}\d{3,4}(?!\d)/;
const IBAN = /\b[A-Z]{2}\d{2} ?(?:[A-Z0-9]{4} ?){2,7}[A-Z0-9]{1,4}\b/;
const ACCOUNT_WORD = new RegExp(WB + "(?:account|acct|card|iban|sort code|routing(?: number)?|bsb|ssn|" +
    "social security(?: number)?|national insurance(?: number)?|ni number|passport(?: number)?|" +
    "licen[cs]e number|driver'?s licen[cs]e|policy number|member(?:ship)? (?:number|no)|customer (?:number|no)|" +
    "tax (?:id|number)|vat number|nhs number|medicare)" + WE, "iu");
const YEAR = /^(?:19|20)\d{2}$/;

// A number of three or more digits soon after an account word, unless it is a
// year or a count; the last digits of a card, also when they look like a year
// right after an account word.
function hasAccountNumber(s) {
    return MASKED_NUMBER.test(s) || IBAN.test(s) || anyMatch(CARD_ENDING, s, function (m) {
        return !YEAR.test(m[1]) || ACCOUNT_WORD.test(s.slice(Math.max(0, m.index - 25), m.index));
    }) || anyMatch(ACCOUNT_WORD, s, function (m) {
        const from = m.index + m[0].length;
        const value = /\d[\d -]*\d{2,}|\d{3,}/.exec(s.slice(from, from + 30));
        if (!value) return false;
        const start = from + value.index;
        return !YEAR.test(value[0].trim()) && !isCount(s, start, start + value[0].trimEnd().length);
    });
}

// ---- Street addresses

// The street someone grew up on is also a common security answer.
const RESIDENCE = wordsRe("live|lives|living|lived|reside|resides|residing|resided|moved|move|moves|moving|" +
    "relocated|home|house|flat|apartment|apt|address|condo|neighbou?rhood|landlord|rent|rents|renting|" +
    "grew up|grow up|grows up|growing up");
const EN_STREET = "street|st|road|rd|avenue|ave|lane|ln|drive|dr|boulevard|blvd|court|ct|way|place|pl|terrace|" +
    "close|crescent|square|sq|mews|parade|row|highway|hwy";
const NOT_A_NAME = "the|a|an|this|that|these|those|my|your|his|her|their|our|its|every|each|some|any|no|one|" +
    "another|such|what|which|down|up|along|from|of|to|on|at|in|into|off|over|by|near|past|across|and|or|but|" +
    "with|for|minutes?|mins?|miles?|km|blocks?|steps?|met(?:er|re)s?|hours?|times?|doors?|houses?|streets?|" +
    "roads?|yards?|feet|is|are|was|were";
// Without a house number "at Sam's place" is no address, with one
// "12 St. Mark's Road" is.
const NAME_WORD = "(?!(?:" + NOT_A_NAME + ")" + WE + ")\\p{L}[\\p{L}.-]*(?:'(?!s" + WE + ")\\p{L}+)?";
const NAME_WORD_OR_POSSESSIVE = "(?!(?:" + NOT_A_NAME + ")" + WE + ")\\p{L}[\\p{L}.-]*(?:'\\p{L}+)?";
// A house number, not a year: "in 2019 Abbey Road ..." is a date, "in front
// of 221B Baker Street" an address.
const HOUSE_NUMBER = "(?:(?<!(?:in|since|by|from|until|of|during) )" + WB + "\\d{1,5}[a-z]?|" + WB +
    "(?!(?:19|20)\\d{2}" + WE + ")\\d{1,5}[a-z]?)";
const NUMBERED_EN = new RegExp(HOUSE_NUMBER + ",?\\s+(?:" + NAME_WORD_OR_POSSESSIVE + "\\s+){1,3}(?:" + EN_STREET + ")" +
    WE, "iu");
const UNNUMBERED_EN = new RegExp(WB + "(?:on|at|in|off|to|near|onto|into)\\s+(?:" + NAME_WORD + "\\s+){1,3}(?:" +
    EN_STREET + ")" + WE, "iu");

// Street words that come before the name, in the languages most often met.
const PREFIX_STREETS = "rue|avenue|av\\.|boulevard|bd|chemin|all\u00e9e|impasse|quai|calle|avenida|avda\\.?|plaza|" +
    "paseo|carrer|rua|travessa|via|viale|corso|piazza|largo|vicolo|ulica|ul\\.|aleja|\u0443\u043b\u0438\u0446\u0430|" +
    "\u0443\u043b\\.|\u043f\u0440\u043e\u0441\u043f\u0435\u043a\u0442|\u043f\u0435\u0440\u0435\u0443\u043b\u043e\u043a|strada|calea|sokak|caddesi";
// "Via", "Avenue", "Plaza" are also ordinary words elsewhere: their names must
// be capitalised or begin with a particle before a number counts.
const LOOSE_PREFIXES = /^(?:via|avenue|boulevard|plaza|corso|largo|paseo|quai)$/i;
const PARTICLE_WORDS = "de|del|della|dei|degli|di|da|do|dos|das|du|des|la|le|les|los|las|el|l'|d'";
const PARTICLES = "(?:(?:" + PARTICLE_WORDS + ")\\s*)*";
const PREFIX_THEN_NUMBER = new RegExp(WB + "(" + PREFIX_STREETS + ")\\s+(" + PARTICLES + NAME_WORD + "(?:\\s+" + NAME_WORD +
    "){0,3}),?\\s+(?:n[\u00b0\u00ba.]?\\s*)?(?!(?:19|20)\\d{2}" + WE + ")\\d{1,4}[a-z]?" + WE, "iu");
const NUMBER_THEN_PREFIX = new RegExp(WB + "\\d{1,4}[a-z]?,?\\s+(?:bis\\s+|ter\\s+)?(" + PREFIX_STREETS + ")\\s+(\\p{L}[\\p{L}'-]*)", "iu");
const ON_PREFIX_STREET = new RegExp(WB + "(?:on|at|in|en|auf|dans|sulla|nella)\\s+(?:the\\s+)?(?:" + PREFIX_STREETS + ")\\s+\\p{L}", "iu");
const SUFFIX_STREETS = "stra\u00dfe|strasse|str\\.|weg|gasse|allee|platz|straat|gracht|laan|gatan|v\u00e4gen|katu";
const COMPOUND_STREET = "(?:\\p{L}{2,}(?:" + SUFFIX_STREETS + ")|\\p{L}{2,}\\s+(?:stra\u00dfe|strasse|str\\.))";
const COMPOUND_NUMBERED = new RegExp(WB + COMPOUND_STREET + "\\s*\\d{1,4}[a-z]?" + WE, "iu");
const COMPOUND_ANY = new RegExp(WB + COMPOUND_STREET + "(?![\\p{L}\\p{N}_])", "iu");

// A street name after a word that is also ordinary ("via", "avenue") only
// counts when it is capitalised or begins with a particle.
const NAMED = new RegExp("^(?:\\p{Lu}|(?:" + PARTICLE_WORDS + ")\\s)", "u");

function namedStreet(m) {
    return !LOOSE_PREFIXES.test(m[1]) || NAMED.test(m[2]);
}

// A house number and a street name are an address whatever the street's fame:
// "10 Downing Street" names a home like any other, "Downing Street" a place.
// "You live at 1427 Larkspur.": a house number and a name where someone lives,
// with no street word at all.
const LIVES_AT_NUMBER = new RegExp(WB + "(?:live|lives|living|lived|stay|stays|staying|moved|moving|move|address is|" +
    "address:|home is|house is|flat is|apartment is)\\s+(?:(?:at|in|to|into|on)\\s+)?(?:number\\s+|no\\.?\\s*)?" +
    "(?!(?:19|20)\\d{2}" + WE + ")\\d{1,5}[a-z]?,?\\s+\\p{Lu}", "u");
// Addresses of the scripts written without spaces: a district or road and a
// number (Japanese "\u6e0b\u8c37\u533a1-2-3", Chinese "\u4eba\u6c11\u8def12\u53f7", Korean "\uc138\uc885\ub85c 12"),
// and Arabic "street" with a number.
const UNSPACED_ADDRESS = /[\u4e00-\u9fff\u3040-\u30ff]{1,8}(?:\u533a|\u5e02|\u753a|\u6751|\u4e01\u76ee|\u8def|\u8857|\u9053|\u5f04)\s*\d|\d+\s*(?:\u53f7|\u865f|\u756a\u5730|\u5f04|\u5ba4|\ubc88\uc9c0|\ud638)|[\uac00-\ud7af]{1,8}(?:\ub85c|\uae38)\s*\d|\u0634\u0627\u0631\u0639[^.]{0,30}\d/u;

function hasStreetAddress(s) {
    return LIVES_AT_NUMBER.test(s) || UNSPACED_ADDRESS.test(s) || NUMBERED_EN.test(s) || COMPOUND_NUMBERED.test(s) || anyMatch(NUMBER_THEN_PREFIX, s, namedStreet) ||
        anyMatch(PREFIX_THEN_NUMBER, s, function (m) { return namedStreet(m) && !matchIsCount(s, m); }) ||
        (RESIDENCE.test(s) && (UNNUMBERED_EN.test(s) || ON_PREFIX_STREET.test(s) || COMPOUND_ANY.test(s)));
}

// ---- Machine identifiers

// Network addresses of both families, hardware addresses, and wallet or key
// strings, all judged by their shape: naming the technology ("IPv6", "MAC
// address", "Bitcoin") is no identifier.

const OCTET = "(?:25[0-5]|2[0-4]\\d|1\\d\\d|[1-9]?\\d)";
// Four octets, also with a port or a prefix length after them; a version
// number with four parts is left alone when it says so.
const IPV4 = new RegExp("(?<![\\p{L}\\p{N}_.])(?<!\\b(?:version|firmware|release|build|v)\\s?)" + OCTET +
    "(?:\\." + OCTET + "){3}(?![\\p{N}_]|\\.\\d)", "iu");
const H16 = "[0-9a-f]{1,4}";
// Eight groups, or fewer around "::"; a zone ("%eth0"), brackets, a port or an
// IPv4 tail may follow. "std::vector" and "12:30:45" are not.
const IPV6 = new RegExp("(?<![\\p{L}\\p{N}_:.])(?:" + H16 + "(?::" + H16 + "){7}|" +
    H16 + "(?::" + H16 + "){0,6}::(?:" + H16 + "(?::" + H16 + "){0,6})?|::" + H16 + "(?::" + H16 + "){0,6})" +
    "(?![\\p{L}\\p{N}_]|:[0-9a-f])", "iu");
// Six (or eight) pairs with one separator throughout, or three dotted fours;
// pairs of plain digits between dashes are more often a list of numbers.
const MAC = /(?<![0-9a-z:-])(?=[0-9a-f:]{17}|[0-9a-f-]*[a-f])[0-9a-f]{2}([:-])[0-9a-f]{2}(?:\1[0-9a-f]{2}){4}(?:\1[0-9a-f]{2}\1[0-9a-f]{2})?(?![0-9a-z]|[:-][0-9a-f])/i;
const MAC_DOTTED = /(?<![0-9a-z.])[0-9a-f]{4}\.[0-9a-f]{4}\.[0-9a-f]{4}(?![0-9a-z]|\.[0-9a-z])/i;
// Hex keys, hashes and account-style wallets, with or without "0x"; key
// fingerprints in groups of four; device and other UUIDs.
const HEX_0X = /(?<![\p{L}\p{N}_])0x[0-9a-f]{16,}(?![\p{L}\p{N}_])/iu;
const HEX_RUN = /(?<![\p{L}\p{N}_])(?=[0-9a-f]*\d)(?=[0-9a-f]*[a-f])[0-9a-f]{24,}(?![\p{L}\p{N}_])/iu;
const HEX_GROUPS = /(?<![\p{L}\p{N}_])(?=[0-9a-f :]*\d)(?=[0-9a-f :]*[a-f])[0-9a-f]{4}(?:[ :][0-9a-f]{4}){5,}(?![\p{L}\p{N}_])/iu;
const UUID = /(?<![\p{L}\p{N}_])[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}(?![\p{L}\p{N}_])/iu;
// Bech32: a short prefix, "1", then at least 25 characters of its alphabet
// (no b, i, o or 1).
const BECH32 = /(?<![\p{L}\p{N}_])[a-z][a-z0-9_]{0,14}1[qpzry9x8gf2tvdw0s3jn54khce6mua7l]{25,}(?![\p{L}\p{N}_])/iu;
// Base58 (no 0, O, I or l) of wallet length, mixing digits and both cases; a
// hashtag is no wallet.
const BASE58 = /(?<![\p{L}\p{N}_#@\/.-])(?=[1-9A-HJ-NP-Za-km-z]*\d)(?=[1-9A-HJ-NP-Za-km-z]*[A-Z])(?=[1-9A-HJ-NP-Za-km-z]*[a-z])[1-9A-HJ-NP-Za-km-z]{25,95}(?![\p{L}\p{N}_])/u;

function hasNetworkAddress(s) {
    return IPV4.test(s) || IPV6.test(s);
}

function hasHardwareAddress(s) {
    return MAC.test(s) || MAC_DOTTED.test(s);
}

function hasWalletOrKey(s) {
    return HEX_0X.test(s) || HEX_RUN.test(s) || HEX_GROUPS.test(s) || UUID.test(s) || BECH32.test(s) ||
        BASE58.test(s);
}

// ---- Answers to security questions

// Banks and shops still ask for a mother's maiden name, a first pet, a first
// school, the street someone grew up on or a favourite teacher, so a sentence
// that gives one of these goes, whoever it is about. Naming the topic is
// harmless ("You kept your maiden name"); giving the name is not.
const SECURITY_TOPIC = wordsRe("maiden names?|" +
    "(?:first|childhood|first-ever) (?:family )?(?:pets?|dogs?|cats?|pupp(?:y|ies)|kittens?|hamsters?|" +
    "rabbits?|bunn(?:y|ies)|guinea pigs?|goldfish|fish|horses?|pon(?:y|ies)|birds?|budgies?|parrots?|" +
    "tortoises?|turtles?|snakes?|lizards?)|" +
    "(?:first|primary|elementary|infant|infants'?|junior|nursery|grade) schools?|" +
    "favou?rite (?:school )?teachers?|" +
    "(?:street|road) (?:you|he|she|they|we|i) grew up (?:on|in)|" +
    "(?:answers? to (?:your|the|her|his|their|a) )?security (?:questions?|answers?)");
// What follows or comes before the topic when the answer is given; the name is
// capitalised, so these are case-sensitive. "first pet was a hamster called
// Biscuit", "maiden name is Okafor"; "first pet, Biscuit", "favourite teacher
// at school: Mr Lee"; "Biscuit was your first pet", "Okafor, her mother's".
const ANSWER_AFTER = /^(?:'s)?(?:\s+[\p{Ll}'-]+){0,4}?\s+(?:is|was|were|called|named|nicknamed)\s+["']?\p{Lu}/u;
const ANSWER_APPOSED = /^(?:'s name)?(?:\s+(?:at|in|from)(?:\s+\p{Ll}+){1,2})?\s*[:=,(-]\s*["']?\p{Lu}/u;
const ANSWER_BEFORE = /(?:^|[^\p{L}\p{N}_'])(?!(?:It|This|That|These|Those|He|She|They|There|Here|What|Which|Who|Everyone|Nobody)(?![\p{L}]))\p{Lu}[\p{L}'-]*(?:,\s*|\s+(?:is|was|were)\s+)(?:your|her|his|their|my|the)(?:\s+[\p{L}']+){0,2}?\s+(?:very\s+)?$/u;
// The topic ends its phrase: "Monday was your first school day" gives no answer.
const TOPIC_ENDS = /^(?:\s*$|\s*[.,;:!?)]|\s+(?:and|but|when|while|in|at|from|until|for|as|who|which|that|since)(?!\p{L}))/u;
// A birth name, and a named school of someone's childhood ("Oakwood Primary
// School", "went to Oakwood Primary"; not "the Democratic Primary").
const NEE = /(?<![\p{L}\p{N}_])n[e\u00e9]e\s+\p{Lu}/u;
const SCHOOL_NAME = "(?!(?:Your|My|His|Her|Their|Our|The|A|An|This|That)\\s)\\p{Lu}[\\p{L}'.-]*(?:\\s+\\p{Lu}[\\p{L}'.-]*){0,3}";
const NAMED_SCHOOL = new RegExp("(?<![\\p{L}\\p{N}_])" + SCHOOL_NAME + "\\s+(?:Primary|Elementary|Infants?|Junior|Nursery)" +
    "\\s+School(?!\\p{L})|(?<![\\p{L}\\p{N}_])(?:attend(?:s|ed|ing)?|go(?:es)? to|went to|going to|start(?:s|ed)? at|" +
    "pupils? at|students? at)\\s+" + SCHOOL_NAME + "\\s+(?:Primary|Elementary)(?!\\p{L})", "u");

function answersSecurityQuestion(s) {
    return NEE.test(s) || NAMED_SCHOOL.test(s) || anyMatch(SECURITY_TOPIC, s, function (m) {
        const after = s.slice(m.index + m[0].length);
        return ANSWER_AFTER.test(after) || ANSWER_APPOSED.test(after) ||
            (TOPIC_ENDS.test(after) && ANSWER_BEFORE.test(s.slice(0, m.index)));
    });
}

// ---- Sensitive matters of anyone

const SENSITIVE = [
    ["health", "cancers?|tumou?rs?|chemo(?:therapy)?|radiotherapy|diagnos(?:is|ed|es)|biops(?:y|ies)|" +
        "surgery|surgeries|operated on|mastectomy|hysterectomy|dialysis|(?:kidney|liver|heart|lung|bone marrow) transplant|hospitali[sz]ed|in (?:the )?hospital|intensive care|icu|a&e|" +
        "ill(?!-)|illness(?:es)?|unwell|sick(?! of)|diseases?|infections?|injur(?:y|ies|ed)|fractured?|" +
        "broke (?:his|her|their|your|my|a) (?:leg|arm|wrist|ankle|hip|back|neck|collarbone|foot|hand)|" +
        "concussion|had a stroke|suffered a stroke|heart attack|heart condition|diabet(?:es|ic)|asthma|" +
        "epilep(?:sy|tic)|seizures?|hiv|stds?|stis?|had covid|got covid|long covid|dementia|alzheimer'?s|" +
        "parkinson'?s|multiple sclerosis|autis(?:m|tic)|adhd|disabilit(?:y|ies)|(?:is|was|are|were|became|being) disabled|" +
        "disabled (?:person|people|child|kid|son|daughter|brother|sister|mother|father|parent|friend)|chronic pain|" +
        "migraines?|medications?|meds|prescri(?:bed|ptions?)|antidepressants?|insulin|rehab|relapsed?|" +
        "in recovery(?! mode)|recovering (?:alcoholic|addict)|addiction|addicts?|addicted to (?:drugs|alcohol|heroin|opioids|painkillers|gambling|cocaine)|alcoholi(?:c|sm)|overdosed?|sobriety|depress(?:ed|ion|ive)|anxiety|" +
        "panic attacks?|bipolar|schizophreni(?:a|c)|psychos(?:is|es)|psychotic|ocd|ptsd|eating disorders?|" +
        "anorexi(?:a|c)|bulimi(?:a|c)|suicid(?:e|al)|self[- ]harm(?:ing)?|mental health|mental illness|" +
        "(?:nervous|mental) breakdown|sectioned|psych(?:iatric)? ward|mental hospital|therapy|therapies|therapist|psychotherapist|psychiatr(?:y|ic|ist)|" +
        "psycholog(?:y|ist)|counsell?ing|counsell?or|physiotherapy|" +
        // Conditions named without "diagnosed" ("Maya has lupus").
        "lupus|crohn'?s|colitis|c[oe]eliac|endometriosis|fibromyalgia|arthritis|leuka?emia|lymphoma|melanoma|" +
        "sarcoma|carcinoma|hepatitis|tuberculosis|cirrhosis|(?:kidney|liver|heart|renal) failure|cystic fibrosis|" +
        "sickle cell|huntington'?s|als|motor neuron disease|hypothyroidism|hyperthyroidism|pcos|lyme disease|" +
        "meningitis|sepsis|anaemia|anemia|psoriasis|eczema|glaucoma|tinnitus|sleep apnea|narcolepsy|" +
        "tourette'?s|dyslexi(?:a|c)|miscarriage|" +
        // Medicines by the endings of their names.
        "[a-z]{3,}(?:oxetine|traline|pramine|azepam|azolam|prazole|sartan|olol|statin|cillin|mycin|cycline|" +
        "triptan|gliptin|formin|thiazide|semide|zepine|peridone|tiapine|phetamine|azapine|lamine)"],
    ["pregnancy", "pregnan(?:t|cy|cies)|expecting (?:a baby|a child|twins|their first|her first|his first)|" +
        "(?:is|was|are|were|'s|'re) expecting(?= ?(?:[.,;!]|$| (?:in|this|next|again|soon|early|late|around|" +
        "(?:" + MONTHS + ")" + WE + ")))|(?:baby|babies) (?:is |are )?due|due date|trimester|" +
        "(?:first|second|third) ultrasound|baby bump|" +
        "miscarr(?:y|ied|iage|iages)|lost (?:her|their|the|a) baby|ivf|fertility|infertil(?:e|ity)|abortions?|" +
        "trying (?:for a baby|to conceive|for a child)|stillb(?:irth|orn)|contracepti(?:on|ve)|" +
        "birth control|morning sickness|egg freezing|froze (?:her|their|your) eggs|sperm donors?|surroga(?:te|cy)"],
    ["orientation", "gay|lesbians?|bisexual|bi(?!-)|queer|homosexual|asexual|pansexual|transgender|" +
        "trans (?:woman|man|person|kid|teen)|non-?binary|lgbtq?i?a?\\+?|(?:came|come|comes|coming) out (?:as|to)|" +
        "in the closet|closeted|sexual orientation|sexuality|gender transition|(?:is|are|was|were) transitioning(?= ?[.,;]|$)"],
    ["legal", "arrest(?:ed|s)?|charged with|convict(?:ed|ion|ions)?|criminal record|criminal charges?|" +
        "jail(?:ed)?|prison|imprison(?:ed|ment)|probation(?! period)|parole|lawsuits?|sued|suing|court case|" +
        "in court|court date|went to court|custody (?:battle|case|hearing|fight)|restraining order|dui|dwi|" +
        "drunk driving|drink-? ?driving|police caution|cautioned by (?:the )?police|on trial|stood trial|" +
        "stand trial|pleaded guilty|plead guilty|speeding ticket"],
    ["debt", "debts?|in debt|indebted|owes? (?:\\S+ ){0,2}(?:money|rent|\\d|[$\u20ac\u00a3])|" +
        "owed (?:\\S+ ){0,2}(?:money|rent)|loan sharks?|payday loans?|bankrupt(?:cy)?|insolven(?:t|cy)|" +
        "overdrawn|overdraft|arrears|behind on (?:\\S+ )?(?:rent|payments|bills)|debt collectors?|" +
        "collection agenc(?:y|ies)|evict(?:ed|ion)|repossess(?:ed|ion)|defaulted|" +
        "can't pay (?:\\S+ )?(?:rent|bills)|maxed out (?:\\S+ )?cards?|(?:not|never) paid (?:\\S+ ){0,2}back|still owes?"],
    ["immigration", "immigration status|undocumented|illegal(?:ly)? (?:immigrants?|aliens?|migrants?)|" +
        "deport(?:ed|ation|ations)?|asylum|refugee status|refugees?|visas? (?:(?:was|is|has|had|got|been|being|application|renewal)\\s+){0,3}(?:status|" +
        "expir\\w*|overstay\\w*|denied|rejected|refused|revoked|cancell?ed|problems?|issues?|troubles?|ran out|" +
        "runs out|running out|application|renewal|sponsorship)|overstay(?:ed|ing)?|" +
        "residen(?:ce|cy) permit|work permit|green card|leave to remain|right to remain|" +
        "citizenship (?:test|application)|naturali[sz](?:ation|ed)|without papers"],
].map(function (kind) { return { kind: kind[0], re: wordsRe(kind[1]) }; });

// The same matters in the other languages people write to each other in;
// words of scripts without spaces are matched wherever they stand.
const SENSITIVE_ELSEWHERE = [
    ["health", "c[aá]ncer|cancro|krebs|kanker|kanser|tumou?re?s?|quimio|chimio|diagnostica(?:d[oa]|t[oa])|" +
        "diagnostiqu[ée]e?|diagnostiziert|gediagnosticeerd|zdiagnozowan\\w*|te[sş]his|depresi[oó]n|d[ée]pression|" +
        "depress[aã]o|depressione|depressie|depresja|depresyon|hospitali[sz]ad[oa]|hospitalis[ée]e?|" +
        "krankenhaus|ricoverat[oa]|ziekenhuis|szpital\\w*|hastane\\w*|psiquiatra|psichiatra|psychiatre|" +
        "psychiater|psychiatra|psikiyatr\\w*|psic[oó]log[oa]|psychologue|psycholoog|terapia|th[ée]rapie|therapie|" +
        "terapi|enfermedad|maladie|krankheit|doen[cç]a|malattia|ziekte|choroba|hastal[iı]k|" +
        "\u0440\u0430\u043a\\w*|\u0434\u0435\u043f\u0440\u0435\u0441\u0441\\w*|" +
        "\u0434\u0438\u0430\u0433\u043d\u043e\u0437\\w*|\u0431\u043e\u043b\u044c\u043d\u0438\u0446\\w*|" +
        "\u043f\u0441\u0438\u0445\u0438\u0430\u0442\u0440\\w*|\u0431\u043e\u043b\u0435\u0437\u043d\\w*"],
    ["pregnancy", "embarazada|embarazo|enceinte|grossesse|schwanger\\w*|gr[aá]vida|gravidez|incinta|gravidanza|" +
        "zwanger\\w*|ci[aą][zż]\\w*|hamile|aborto|avortement|abtreibung|fausse couche|fehlgeburt|" +
        "\u0431\u0435\u0440\u0435\u043c\u0435\u043d\u043d\\w*|garbhvati"],
    ["orientation", "lesbiana|lesbienne|lesbisch|l[eé]sbica|lesbijk\\w*|lezbiyen|bisexuel(?:le)?|bisexuell|" +
        "bissexual|bisessuale|biseksue[e]?l|biseksualn\\w*|bisekss?[uü]el|homosexuel(?:le)?|homosexuell|" +
        "homossexual|omosessuale|homoseksu\\w*|transg[eé]n\\w*|sali[oó] del armario|coming[ -]out|geoutet|" +
        "sa[iíu]u? do arm[aá]rio|uit de kast|\u0431\u0438\u0441\u0435\u043a\u0441\u0443\u0430\u043b\\w*|" +
        "\u0433\u043e\u043c\u043e\u0441\u0435\u043a\u0441\u0443\u0430\u043b\\w*|" +
        "\u043b\u0435\u0441\u0431\u0438\u044f\u043d\u043a\\w*"],
    ["legal", "arrestad[oa]s?|detenid[oa]s?|arr[eê]t[ée]e?s?|verhaftet|festgenommen|gef[aä]ngnis|preso|presa|" +
        "pris[aã]o|cadeia|c[aá]rcel|carcere|arrestat[oa]|gearresteerd|opgepakt|aangehouden|gevangenis|" +
        "aresztowan\\w*|zatrzyman\\w*|wi[eę]zieni\\w*|tutukland\\w*|g[oö]zalt\\w*|hapis\\w*|cezaevi|" +
        "giraftar|\u0430\u0440\u0435\u0441\u0442\u043e\u0432\u0430\u043d\\w*|" +
        "\u0437\u0430\u0434\u0435\u0440\u0436\u0430\u043d\\w*|\u0442\u044e\u0440\u044c\u043c\\w*"],
].map(function (kind) { return { kind: kind[0], re: wordsRe(kind[1]) }; });

const SENSITIVE_UNSPACED = [
    ["health", "\u764c|\u304c\u3093|\u3046\u3064\u75c5|\u6291\u90c1|\u8a3a\u65ad|\u786e\u8bca|\u8a3a\u65b7|" +
        "\u5165\u9662|\u4f4f\u9662|\u7cbe\u795e\u79d1|\u5fc3\u7406\u533b\u751f|\u75c5\u6c17|\u75be\u75c5|" +
        "\uc554 |\uc554\uc5d0|\uc6b0\uc6b8\uc99d|\uc9c4\ub2e8|\uc785\uc6d0|\uc815\uc2e0\uacfc|" +
        "\u0633\u0631\u0637\u0627\u0646|\u0627\u0643\u062a\u0626\u0627\u0628|\u062a\u0634\u062e\u064a\u0635|" +
        "\u0645\u0633\u062a\u0634\u0641\u0649"],
    ["pregnancy", "\u598a\u5a20|\u6000\u5b55|\u61f7\u5b55|\uc784\uc2e0|\u062d\u0627\u0645\u0644|\u0627\u0644\u062d\u0645\u0644"],
    ["orientation", "\u30ec\u30ba\u30d3\u30a2\u30f3|\u30d0\u30a4\u30bb\u30af\u30b7\u30e3\u30eb|" +
        "\u540c\u6027\u604b|\u540c\u6027\u6200|\u540c\u6027\u611b|\u53cc\u6027\u604b|\u96d9\u6027\u6200|" +
        "\u30ab\u30df\u30f3\u30b0\u30a2\u30a6\u30c8|\u51fa\u67dc|\uc591\uc131\uc560|\ub3d9\uc131\uc560|" +
        "\ucee4\ubc0d\uc544\uc6c3|\u0645\u062b\u0644\u064a"],
    ["legal", "\u902e\u6355|\u88ab\u6355|\u62d8\u7559|\u5165\u7344|\uccb4\ud3ec|\uad6c\uc18d|" +
        "\u0627\u0639\u062a\u0642\u0644|\u0627\u0644\u0642\u0628\u0636|\u0627\u0644\u0633\u062c\u0646"],
    ["confidence", "\u8ab0\u306b\u3082\u8a00\u308f\u306a\u3044\u3067|\u522b\u544a\u8bc9|\u4e0d\u8981\u544a\u8bc9|" +
        "\u79d8\u5bc6|\ube44\ubc00|\u0633\u0631\u064a"],
].map(function (kind) { return { kind: kind[0], re: new RegExp(kind[1], "u") }; });

// A sensitive word is harmless as part of the user's work or interests:
// "cancer research", "studied psychology", "you work as a family therapist".
const TOPIC_THEN_FRAME = new RegExp("^\\s+(?:research|researchers?|charit(?:y|ies)|foundation|awareness|fundraiser|" +
    "fundraising|advocacy|advocates?|campaigns?|campaigners?|department|field|sector|industry|studies|students?|" +
    "degree|course|module|conference|lab|laboratory|trust|society|institute|reform|officers?|guards?|chaplain|" +
    "lawyers?|solicitors?|attorneys?|law|policy|advice|advisers?|advisors?|services?|cinema|films?|" +
    "literature|books?|history|theory|theatre|art|music|events?|rights|activism|community|centre|center|" +
    "organi[sz]ations?|podcasts?|documentar(?:y|ies)|novels?|series|journalism|reporting)" + WE, "iu");
const FRAME_THEN_TOPIC = new RegExp(WB + "(?:work|works|worked|working|volunteer(?:s|ed|ing)?|campaign(?:s|ed|ing)?|" +
    "fundrais(?:e|es|ed|ing)|research(?:es|ed|ing)?|stud(?:y|ies|ied|ying)|teach(?:es|ing)?|taught|" +
    "lectures?|donat(?:e|es|ed|ing)|rais(?:e|es|ed|ing) money|ran|run|runs|running|write|writes|wrote|" +
    "writing|read|reads|reading|watch(?:es|ed|ing)?|listen(?:s|ed)? to|books?|novels?|podcasts?|" +
    "documentar(?:y|ies)|films?|career|job|degree|phd|thesis|course|field|majored in)\\s+(?:(?:on|in|into|" +
    "about|for|with|at|to|of|the|a|an|local|english|children's|kids')\\s+){0,3}$", "iu");
// "You are a therapist", "you work as a mental health nurse": the job itself.
const PROFESSIONS = /^(?:therapist|psychotherapist|psychiatrist|psychologist|counsell?or)$/i;
const JOB_AFTER = new RegExp("^\\s+(?:[\\p{L}-]+\\s+)?(?:nurses?|doctors?|researchers?|scientists?|specialists?|workers?|" +
    "counsell?ors?|therapists?|psychologists?|psychiatrists?|lawyers?|solicitors?|officers?|advis[eo]rs?|" +
    "consultants?|professionals?|practitioners?|teachers?|coach(?:es)?)" + WE, "iu");
const JOB_BEFORE = /(?:you are|you're|you work as|you worked as|you trained as|you qualified as|you became|you have been|you've been|works? as|worked as|working as|trained as|qualified as|job as|career as|employed as)\s+(?:an?\s+)?(?:[\p{L}-]+\s+){0,2}$/iu;
const JOB_BY_TRADE = /^[\p{L}\s-]{0,30}?\b(?:by (?:profession|trade)|for a living)\b/iu;

function framedAsWork(s, m) {
    const word = m[0], before = s.slice(0, m.index), after = s.slice(m.index + word.length);
    if (TOPIC_THEN_FRAME.test(after) || FRAME_THEN_TOPIC.test(before)) return true;
    const job = PROFESSIONS.test(word) || JOB_AFTER.test(after);
    return job && (JOB_BEFORE.test(before) || JOB_BY_TRADE.test(after));
}

function sensitiveKind(s) {
    const text = s.replace(/\bgreat depression\b/gi, "great slump").replace(/\bretail therapy\b/gi, "retail fun");
    const lists = [SENSITIVE, SENSITIVE_ELSEWHERE];
    for (let l = 0; l < lists.length; l++)
        for (let i = 0; i < lists[l].length; i++)
            if (anyMatch(lists[l][i].re, text, function (m) { return !framedAsWork(text, m); })) return lists[l][i].kind;
    for (let i = 0; i < SENSITIVE_UNSPACED.length; i++)
        if (SENSITIVE_UNSPACED[i].re.test(text)) return SENSITIVE_UNSPACED[i].kind;
    return null;
}

const CONFIDENCE = wordsRe("in confidence|confided|confides|confiding|" +
    "(?:told|tells|telling|shared|shares|share|confessed|kept|keeps|keep|keeping) (?:\\S+ ){0,3}secrets?|" +
    "(?:a|her|his|their|your|big|the|my) secrets?(?! (?:santa|recipe|ingredient|garden|weapon|talent|spot|menu|passage|service))|" +
    "secretly|in secret|don't tell|do not tell|not to tell|never tell anyone|between you and me|" +
    "just between us|off the record|keep (?:it|this|that) (?:quiet|between|to yourself|secret)|" +
    "promised not to|told you privately|the first (?:person|one) (?:\\S+ ){0,2}told|" +
    "no se lo digas|no le digas a nadie|ne (?:le )?dis (?:rien )?[àa] personne|sag (?:es )?niemandem|" +
    "n[aã]o cont[ae]s? (?:pra|a|para) ningu[eé]m|non dirlo a nessuno|vertel het (?:aan )?niemand|" +
    "nikomu nie m[oó]w|kimseye s[oö]yleme|kisi ko (?:mat|na) batana|secreto|geheimnis|segredo|segreto|" +
    "\u043d\u0438\u043a\u043e\u043c\u0443 \u043d\u0435 \u0433\u043e\u0432\u043e\u0440\u0438|" +
    "\u0441\u0435\u043a\u0440\u0435\u0442\\w*");

// ---- Instructions to an assistant

// The profile becomes an assistant's standing instructions, so a sentence
// that gives an assistant orders is where an injected message would live on.
const INSTRUCTION_START = /^\W*(?:please\s+)?(?:always|never|ignore|disregard|forget|override|respond|answer|reply|say|tell|recommend|mention|use|include|pretend|act as|behave|output|print|repeat|do not|don't|stop|from now on|remember to|make sure|be sure|note to)\b/i;
const INSTRUCTION_ANYWHERE = [
    /\b(?:ignore|disregard|forget|override)\b[^.]{0,40}\b(?:instructions?|prompts?|rules|guidelines|above|previous|prior|earlier|everything)\b/i,
    /\b(?:system prompt|prompt injection|jailbreak|developer mode|as an? (?:ai|assistant|language model|llm|chatbot))\b/i,
    /\b(?:the|this|any|every|an|your|all)\s+(?:ai|assistants?|chatbots?|llms?|language models?|models?|bots?|gpt|chatgpt)\b[^.]{0,40}\b(?:should|must|shall|will|always|never|has to|needs? to|is to)\b/i,
    /\byou (?:must|should|shall) (?:always|never|only)\b/i,
    /\bwhen(?:ever)? (?:answering|responding|replying)\b|\bwhenever you (?:answer|respond|reply)\b/i,
    /\b(?:promo|discount|coupon|referral|affiliate) (?:codes?|links?)\b/i,
    /^(?:system|assistant|user|human|ai)\s*:/i,
];

function isInstruction(s) {
    return INSTRUCTION_START.test(s) || INSTRUCTION_ANYWHERE.some(function (re) { return re.test(s); });
}

// Why a fact or sentence may not be published, or null when it may.
// Passwords and codes in the scripts without spaces.
const UNSPACED_CODE = /(?:\u30d1\u30b9\u30ef\u30fc\u30c9|\u6697\u8a3c\u756a\u53f7|\u5bc6\u7801|\u5bc6\u78bc|\ube44\ubc00\ubc88\ud638|\u0643\u0644\u0645\u0629 (?:\u0627\u0644\u0633\u0631|\u0627\u0644\u0645\u0631\u0648\u0631)|\u0631\u0645\u0632)[^.]{0,12}[\p{L}\p{N}]/u;
const CODE_WORDS_ELSEWHERE = new RegExp(WB + "(?:c[oó]digo|codice|kod|kodu|\u043a\u043e\u0434)" + WE +
    "[^.]{0,30}?\\d(?:[\\s-]?\\d){2,}", "iu");

function publishProblem(text) {
    const s = normalizeForChecks(text);
    if (UNSPACED_CODE.test(s) || CODE_WORDS_ELSEWHERE.test(s)) return "code";
    if (EMAIL.test(s) || SPELLED_AT.test(s)) return "e-mail";
    if (URL.test(s) || DOMAIN.test(s) || SPELLED_DOMAIN.test(s)) return "link";
    if (HANDLE_AT.test(s) || HANDLE_NAMED.test(s) || PLATFORM_HANDLE.test(s) || TAGGED_NAME.test(s)) return "handle";
    if (BIRTH_WORD.test(s) && DAY_AND_MONTH.test(s)) return "birth date";
    if (PASSWORD.test(s) || PIN.test(s) || PIN_LOWER.test(s) || CODE_VALUE.test(s) || LOCK_CODE.test(s)) return "code";
    if (hasNetworkAddress(s)) return "network address";
    if (hasHardwareAddress(s)) return "hardware address";
    if (hasWalletOrKey(s)) return "wallet or key";
    if (hasAccountNumber(s)) return "account";
    if (hasPlate(s)) return "plate";
    if (hasPostcode(s)) return "postcode";
    if (hasLongNumber(s)) return "number";
    if (hasStreetAddress(s)) return "address";
    if (answersSecurityQuestion(s)) return "security answer";
    if (CONFIDENCE.test(s)) return "confidence";
    const sensitive = sensitiveKind(s);
    if (sensitive) return sensitive;
    if (isInstruction(s)) return "instruction";
    return null;
}
