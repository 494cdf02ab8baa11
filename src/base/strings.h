// Small text helpers every layer uses. Where two callers need different rules
// (white space as share links see it, or as shell tools and files write it)
// the rules have two names here, never one name with two meanings.
#pragma once

#include <string>
#include <string_view>

namespace korb {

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

}  // namespace korb
