// Small text helpers every layer uses. Where two callers need different rules
// (white space as share links see it, or as shell tools and files write it)
// the rules have two names here, never one name with two meanings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korb {

// ASCII character classes, whatever the C locale says.
inline bool isASCIISpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
inline bool isASCIILetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool isASCIIDigit(char c) { return c >= '0' && c <= '9'; }
inline bool isHexDigit(char c) { return isASCIIDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// The value of a hex digit, or -1.
inline int hexValue(char c) {
  if (isASCIIDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Removes leading and trailing white space, Unicode spaces included (U+0085,
// U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000):
// the rule for texts people type or paste, such as share links and policy
// values.
std::string_view trimSpace(std::string_view text);

// Removes leading and trailing ASCII white space only (space, \t, \n, \v,
// \f, \r): the rule for what programs and the kernel write, where a non-ASCII
// byte is data.
std::string_view trimASCIISpace(std::string_view text);

// Removes every leading and trailing byte that is one of `chars`.
std::string_view trimChars(std::string_view text, std::string_view chars);

// The bytes in lower-case hex, two digits each, with `sep` between bytes
// ("aa:bb" for a MAC address, "aabb" for a digest).
std::string hexText(const uint8_t* bytes, size_t n, std::string_view sep = "");

// The text before the first `sep` (all of it without one).
std::string_view cutBefore(std::string_view text, std::string_view sep);

// A decimal integer as Go's strconv.Atoi reads it: an optional sign, then
// digits only; none for anything else, an overflow included.
std::optional<int64_t> parseDecimalInt(std::string_view text);

// ASCII small letters to capitals; every other byte is kept.
std::string asciiUpper(std::string_view text);

// ASCII capitals to small letters; every other byte is kept. For names that
// are ASCII by definition (header names, MAC addresses, engine names).
std::string asciiLower(std::string_view text);

// Lower case as far as it can matter when the result is compared with ASCII
// words: ASCII capitals, and the two capitals whose lower case is ASCII
// (U+0130 gives "i", U+212A KELVIN SIGN gives "k"). Other bytes are kept.
std::string lowerForMatch(std::string_view text);

// Simple case folding as far as it can make a text equal to an ASCII word:
// ASCII capitals, and the two letters that fold into ASCII ones (U+212A
// KELVIN SIGN into "k", U+017F LONG S into "s"). Unlike lowerForMatch, U+0130
// stays: it has no simple folding. Other bytes are kept.
std::string foldForMatch(std::string_view text);

// Equal when ASCII letter case is ignored.
bool equalFoldASCII(std::string_view a, std::string_view b);

// Every piece between the separators, as written: "a,,b" gives "a", "" and
// "b"; the empty text gives one empty piece. The pieces point into `text`.
std::vector<std::string_view> splitOn(std::string_view text, char sep);

// A comma list as people write it: pieces trimmed with trimSpace, empty
// pieces dropped; the empty text gives no piece. The pieces point into `text`.
std::vector<std::string_view> splitCSV(std::string_view text);

// What a text from outside (a request, a provider, the center) may hold
// before the service uses it. A value passed on to curl, an SSH session or
// a remote script holds no control character: a NUL ends it early for some
// readers and not for others, so what is used would differ from what is
// stored, and the rest break lines or start terminal escapes. A block of
// lines (a key, a certificate, a list typed into a text box) keeps its line
// breaks and tabs. A name is only stored and shown: it keeps whatever
// people type, but never a NUL.
enum class OutsideText { Value, Lines, Name };
// Control characters are C0 (U+0000 to U+001F), DEL and C1 (U+0080 to
// U+009F, in UTF-8).
bool isCleanOutsideText(std::string_view text, OutsideText kind);

}  // namespace korb
