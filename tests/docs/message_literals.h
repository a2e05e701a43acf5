#pragma once

// The lines the tool can print, as its sources write them, and the places in the documentation
// that must name each of them.
//
// The rule that finds a message in a C++ source (comments and preprocessor lines are left out):
//
//  1. A call to one of the functions through which text reaches the user: Fail, Print,
//     WriteError and fputs (their first argument), fprintf (its second), and PathErrorText,
//     whose message is "<first argument> <path>: <third argument>".
//  2. Any other string expression whose first literal has the shape of a caller's prefix,
//     "name: " ("rsa: ", "pairforge: ", "CryptGenRandom: "), wherever it stands (an error text
//     kept in a member until it is returned, a warning built by a function).
//
// A string expression is a chain of operands joined by "+": a literal (adjacent literals are one),
// a constant (named kName) that some product source binds to a literal (`constexpr char kCall[] =
// "getrandom";`; a constant bound in two places, such as per host, gives one message each),
// std::string(...) around one of these, a call to one of the functions of rule 1, or a call to
// any other function, which stands for the texts of its arguments in order with holes between
// them (so that a helper that words "<op> <path>: <message>" in its own way is still read).
// A group in parentheses stands for its literals in order, holes between them (a choice `a ? "x"
// : "y"` among them). Anything else (a variable, a member, a system text) is a hole that matches
// any text. An
// expression with no letter in its literals is no message. A parameter is not followed into the
// function that prints it: Fatal("out of memory") in one back end gives only that function's own
// "pairforge: <...> in big-number arithmetic".

#include <string>
#include <string_view>
#include <vector>

namespace docs {

/// One piece of a message: text as the source writes it, or a hole (`hole` true, `text` empty).
struct Piece {
  bool hole = false;
  std::string text;
};

/// A message found in a source: its pieces, and where it stands.
struct Message {
  std::vector<Piece> pieces;
  std::string file;
  int line = 0;
  /// The message as a reader would quote it, each hole shown as "<...>".
  std::string Shown() const;
};

/// A source file's text with the name to report it by.
struct Source {
  std::string name;
  std::string text;
};

/// Every message of the rule above in `sources`, each distinct one once (at its first place).
/// Constants are looked up across all of `sources`.
std::vector<Message> FindMessages(const std::vector<Source>& sources);

/// True when `entry` holds the message: its texts in order, a hole standing for any text, with
/// runs of white space counted as one blank.
bool Names(const Message& message, std::string_view entry);

/// The first cells of the table rows of the section headed "## <heading>" in a Markdown text,
/// without their backticks (the header rows and the rules under them left out).
std::vector<std::string> TableFirstCells(std::string_view markdown, std::string_view heading);

/// The tags of the DIAGNOSTICS section's entries in a manual page rendered by groff in one line
/// per paragraph: the lines at the section's indent that stand above an indented body.
std::vector<std::string> ManSectionTags(std::string_view rendered, std::string_view section);

/// The same for the section of a plain text headed by `heading` over a line of dashes: the lines
/// at the section's least indent that stand above an indented body.
std::vector<std::string> TextSectionTags(std::string_view text, std::string_view heading);

}  // namespace docs
