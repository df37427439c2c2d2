// Checks that a value can be carried by the generated files and that a user
// name stays inside its password database.
#ifndef SERVINST_GENERATORS_VALUECHECK_H
#define SERVINST_GENERATORS_VALUECHECK_H

#include <string>

namespace servinst {

/// Longest user name: a password file is named after it.
constexpr size_t kMaxUserNameLength = 255;

/// Null when `name` can name a password file inside a database's `users`
/// folder; else a static text saying why not, e.g. "contains '/'".
const char* UserNameProblem(const char* name);

/// The first character of `value` that can't stand inside a quoted value of
/// vxserver.cfg ('"', '<', '>', '&' or a control character), or null.
const char* FindConfigUnfitChar(const char* value);

/// The first control character (line feed included) of `value`, or null:
/// what a line of a shell script can't carry.
const char* FindControlChar(const char* value);

/// How a message names the character `c`: "'\"'", or "a control character (0x0a)".
std::string DescribeChar(char c);

/// `value` escaped for an unquoted word of a shell script: every character
/// the shell would take as syntax gets a backslash. Ordinary path characters
/// stay as they are.
std::string EscapeShellUnquoted(const char* value);

/// `value` escaped for use inside double quotes of a shell script: '$', '`',
/// '"' and '\\' get a backslash.
std::string EscapeShellDoubleQuoted(const char* value);

}  // namespace servinst

#endif  // SERVINST_GENERATORS_VALUECHECK_H
