/*
 * Builds a typedstream-encoded NSAttributedString blob holding a UTF-8 text: a header, the root
 * object, the NSString value, then one attribute run covering the whole text. The run's dictionary
 * always holds a message-part entry and, when detectorBytes is nonzero, first a filler detector
 * entry of exactly that size. appendInteger writes every variable-width length. The filler is
 * derived only from the text's byte length, so equal inputs give identical output.
 */
#include "tools/TypedStreamWriter.h"

namespace kf::sample::TypedStreamWriter {
namespace {

void appendBytes(std::string& out, std::initializer_list<unsigned char> bytes) {
    for (unsigned char b : bytes) out.push_back(static_cast<char>(b));
}

// A class name as typedstream writes it the first time: its length, the
// name and the class version.
void appendClass(std::string& out, std::string_view name, unsigned char version) {
    // The name's length is written as a single byte, so a name must be under 256 bytes to
    // round-trip.
    appendBytes(out, {0x84, 0x84});
    out.push_back(static_cast<char>(name.size()));
    out.append(name);
    out.push_back(static_cast<char>(version));
}

// Counts UTF-16 units by skipping continuation bytes; a lead byte of 0xF0 or more counts two.
// Example: "é😀" is 2 + 4 bytes and gives 1 + 2 = 3 units.
std::uint32_t utf16Length(std::string_view utf8) {
    std::uint32_t units = 0;
    for (unsigned char c : utf8) {
        if ((c & 0xC0) == 0x80) continue;  // continuation byte
        units += (c >= 0xF0) ? 2 : 1;      // four-byte sequences are surrogate pairs
    }
    return units;
}

}  // namespace

// Small values take one byte; up to 32767, a 0x81 marker and two little-endian bytes; above that,
// 0x82 and four. Example: 1000 becomes 0x81 0xE8 0x03, the bytes the header uses for its system
// version.
void appendInteger(std::string& out, std::uint32_t value) {
    if (value <= 127) {
        out.push_back(static_cast<char>(value));
    } else if (value <= 32767) {
        out.push_back(static_cast<char>(0x81));
        out.push_back(static_cast<char>(value & 0xFF));
        out.push_back(static_cast<char>((value >> 8) & 0xFF));
    } else {
        out.push_back(static_cast<char>(0x82));
        for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((value >> shift) & 0xFF));
    }
}

std::string attributedBody(std::string_view utf8) { return attributedBody(utf8, 0); }

std::string attributedBody(std::string_view utf8, std::size_t detectorBytes) {
    std::string out;
    // The 300 extra bytes roughly cover the fixed tags and class names, so appends rarely
    // reallocate.
    out.reserve(utf8.size() + detectorBytes + 300);
    // Header: version 4, the signature, system version 1000.
    appendBytes(out, {0x04, 0x0B});
    out.append("streamtyped");
    appendBytes(out, {0x81, 0xE8, 0x03});
    // Root object "@" of class NSAttributedString : NSObject.
    appendBytes(out, {0x84, 0x01, 0x40, 0x84});
    appendClass(out, "NSAttributedString", 0x00);
    appendClass(out, "NSObject", 0x00);
    appendBytes(out, {0x85, 0x92, 0x84});
    // The string object: NSString, a reference to NSObject, then its "+" value.
    appendClass(out, "NSString", 0x01);
    appendBytes(out, {0x94, 0x84, 0x01, 0x2B});
    // This is the UTF-8 byte count, unlike the run length below, which is in UTF-16 units.
    appendInteger(out, static_cast<std::uint32_t>(utf8.size()));
    out.append(utf8);
    out.push_back(static_cast<char>(0x86));
    // One attribute run covering the whole text (in UTF-16 units).
    appendBytes(out, {0x84, 0x02, 0x69, 0x49, 0x01});
    appendInteger(out, utf16Length(utf8));
    appendBytes(out, {0x92, 0x84});
    appendClass(out, "NSDictionary", 0x00);
    // The last byte follows how many keyed entries come next: two with the detector entry, one
    // with only the message-part entry.
    appendBytes(out, {0x94, 0x84, 0x01, 0x69, static_cast<unsigned char>(detectorBytes > 0 ? 0x02 : 0x01)});
    if (detectorBytes > 0) {
        // The detector's result: an NSMutableData holding a keyed archive.
        appendBytes(out, {0x92, 0x84, 0x96, 0x96, 0x1E});
        out.append("__kIMDataDetectedAttributeName");
        appendBytes(out, {0x86, 0x92, 0x84});
        appendClass(out, "NSMutableData", 0x00);
        appendClass(out, "NSData", 0x00);
        appendBytes(out, {0x94, 0x99});
        appendInteger(out, static_cast<std::uint32_t>(detectorBytes));
        std::string archive = "bplist00";
        static constexpr std::string_view kWords[] = {"$version", "$archiver", "NSKeyedArchiver", "dd-result",
                                                      "DDScannerResult", "NS.rangeval.length", "$classes"};
        // Every third step appends a keyword, the others one pseudo-random byte. A keyword can
        // overshoot, so the resize trims the archive to exactly the length written above.
        std::uint32_t state = static_cast<std::uint32_t>(utf8.size()) * 2654435761u + 1;
        for (std::size_t i = 0; archive.size() < detectorBytes; ++i) {
            state = state * 1664525u + 1013904223u;
            if (i % 3 == 0) archive.append(kWords[(state >> 24) % std::size(kWords)]);
            else archive.push_back(static_cast<char>(state >> 24));
        }
        archive.resize(detectorBytes);
        out.append(archive);
        appendBytes(out, {0x86});
    }
    // The message-part entry is written in every case and closes the dictionary.
    appendBytes(out, {0x92, 0x84, 0x96, 0x96, 0x1D});
    out.append("__kIMMessagePartAttributeName");
    appendBytes(out, {0x86, 0x92, 0x84});
    appendClass(out, "NSNumber", 0x00);
    appendClass(out, "NSValue", 0x00);
    appendBytes(out, {0x94, 0x84, 0x01, 0x2A, 0x84, 0x99, 0x99, 0x00, 0x86, 0x86, 0x86});
    return out;
}

}  // namespace kf::sample::TypedStreamWriter
