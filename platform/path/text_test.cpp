/*
 * Checks the path-text rules of two hosts, POSIX and Windows, with tables of rows that gtest loops
 * run through. Working directories and lists are passed in as arguments and no #if picks a host,
 * so both sets run in the same program. The tests sit inside the namespace of the rules they
 * check, so an unqualified Clean, Dir or AbsFrom means the POSIX function in the first half and
 * the Windows one in the second. The last test chains the Windows functions: split, clean, make
 * absolute, lower-case, then compare or climb.
 */
#include "platform/path/text.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// The shapes of the case tables, the same for both hosts' rules.
namespace platform::pathtext::cases {

// The wanted text is a plain char pointer. It is compared by content as long as the function's
// result is a string or a view; with char pointers on both sides EXPECT_EQ would compare
// addresses.
struct TextCase {
  const char* name;
  const char* in;
  const char* want;
};

struct AbsCase {
  const char* name;
  // The working directory is an input like the path, so a row's result doesn't depend on where the
  // tests are started.
  const char* cwd;
  const char* path;
  const char* want;
};

struct ListCase {
  const char* name;
  const char* in;
  // A flat brace list makes one string per literal, so {} is a list without entries while {"", ""}
  // is two empty ones. The split tests rely on that difference.
  std::vector<std::string> want;
};

struct LengthCase {
  const char* name;
  const char* in;
  // Counted in code units of the input as written, before any cleaning.
  std::size_t want;
};

// ASCII text as wide text, for the rules that read both.
inline std::wstring Wide(std::string_view ascii) { return {ascii.begin(), ascii.end()}; }

}  // namespace platform::pathtext::cases

namespace platform::pathtext::posix {
namespace {

using cases::AbsCase;
using cases::LengthCase;
using cases::ListCase;
using cases::TextCase;

// The rows fix what ".." does: it removes the name before it, stays where a relative path has no
// name left ("a/../../b" gives "../b"), and is dropped at the root. Windows' Clean passes
// everything after the volume name through this same function, so a change here moves both tables.
TEST(PosixPathText, Clean) {
  const TextCase cases[] = {
      {"empty", "", "."},
      {"dot", ".", "."},
      {"root", "/", "/"},
      {"doubled root", "//", "/"},
      {"plain", "a/b", "a/b"},
      {"trailing", "a/b/", "a/b"},
      {"doubled", "a//b", "a/b"},
      {"dot elements", "./a/./b/.", "a/b"},
      {"dotdot", "a/b/../c", "a/c"},
      {"dotdot to empty", "a/..", "."},
      {"leading dotdot kept", "../../a", "../../a"},
      {"dotdot past relative start", "a/../../b", "../b"},
      {"dotdot above root dropped", "/../a/..//../b", "/b"},
      {"absolute messy", "/tmp//x/./y/", "/tmp/x/y"},
      {"backslash is a name", "a\\b/c", "a\\b/c"},
      {"dots in names", "a/..b/c..", "a/..b/c.."},
  };
  // EXPECT_EQ records a failure and carries on, so one bad row doesn't hide those after it; the
  // streamed name tells which row it was.
  for (const auto& c : cases) EXPECT_EQ(Clean(c.in), c.want) << c.name;
}

// The length runs through the last separator of the raw text: "./a/../b" gives 7, everything but
// the final "b". Without a separator it is 0.
TEST(PosixPathText, DirLength) {
  const LengthCase cases[] = {
      {"empty", "", 0},
      {"bare name", "pairforge", 0},
      {"root", "/", 1},
      {"file in root", "/pairforge", 1},
      {"relative", "a/b", 2},
      {"doubled separator kept", "a//b", 3},
      {"trailing separator", "a/b/", 4},
      {"dot elements as written", "./a/../b", 7},
      {"backslash is a name", "a\\b", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(DirLength(c.in), c.want) << c.name;
}

// The expected results are the cleaned form of the prefix that DirLength measures. A prefix of
// length 0 becomes ".", and a trailing separator leaves the whole path as its own directory, so
// "/a/b/" gives "/a/b" and not "/a".
TEST(PosixPathText, Dir) {
  const TextCase cases[] = {
      {"no separator", "pairforge", "."},
      {"empty", "", "."},
      {"relative", "bin/pairforge", "bin"},
      {"absolute", "/usr/local/bin/pairforge", "/usr/local/bin"},
      {"trailing separator gives itself", "/a/b/", "/a/b"},
      {"root", "/", "/"},
      {"file in root", "/pairforge", "/"},
      {"cleaned", "/a//b/./c/../tool", "/a/b"},
      {"dot slash", "./pairforge", "."},
  };
  for (const auto& c : cases) EXPECT_EQ(Dir(c.in), c.want) << c.name;
}

// The result is cleaned in either case: "../e/" from "/w/d" gives "/w/e", and an absolute path
// drops the working directory but still loses its doubled separators.
TEST(PosixPathText, AbsFrom) {
  const AbsCase cases[] = {
      {"empty is cwd", "/w/d", "", "/w/d"},
      {"dot is cwd", "/w/d", ".", "/w/d"},
      {"relative", "/w/d", "bin", "/w/d/bin"},
      {"parent", "/w/d", "../e/", "/w/e"},
      {"absolute ignores cwd", "/w/d", "/x//y/", "/x/y"},
      {"above root", "/", "../..", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(AbsFrom(c.cwd, c.path), c.want) << c.name;
}

// Four separators give five entries, as ":/a::/b:" shows, but the empty text gives none. Quotes
// are ordinary characters here, so a colon between them still splits, unlike the semicolon in a
// quoted Windows entry.
TEST(PosixPathText, SplitList) {
  const ListCase cases[] = {
      {"empty gives nothing", "", {}},
      {"one", "/a", {"/a"}},
      {"two", "/a:/b", {"/a", "/b"}},
      {"empty entries kept", ":/a::/b:", {"", "/a", "", "/b", ""}},
      {"lone separator", ":", {"", ""}},
      {"no quoting", "\"/a:b\"", {"\"/a", "b\""}},
      {"blanks kept", " /a : /b", {" /a ", " /b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitList(c.in), c.want) << c.name;
}

}  // namespace
}  // namespace platform::pathtext::posix

namespace platform::pathtext::windows {
namespace {

using cases::AbsCase;
using cases::LengthCase;
using cases::ListCase;
using cases::TextCase;

// The volume is a prefix of the input and comes back as spelled, slashes and case included. A
// share needs one separator between a server and a share name: in "\\server\share\dir" the scan
// meets it at index 8 and ends at 14, while "\\server" and a doubled separator give nothing.
TEST(WindowsPathText, VolumeName) {
  const TextCase cases[] = {
      {"drive", "C:\\Dev", "C:"},
      {"lower-case drive, relative", "e:src", "e:"},
      {"bare drive", "C:", "C:"},
      {"no volume", "\\Dev", ""},
      {"relative", "bin\\tool.exe", ""},
      {"digit is no drive", "1:\\x", ""},
      {"share", "\\\\server\\share\\dir", "\\\\server\\share"},
      {"share with forward slashes", "//server/share/dir", "//server/share"},
      {"share root", "\\\\server\\share", "\\\\server\\share"},
      {"server without share", "\\\\server", ""},
      {"server, separator, no share", "\\\\server\\\\share", ""},
      {"three leading separators", "\\\\\\server\\share", ""},
      // The device namespace: a drive spelled there, or a device, never a share.
      {"drive in the device namespace", "\\\\.\\C:\\x", "\\\\.\\C:"},
      {"drive in the Win32 namespace", "\\\\?\\c:\\x", "\\\\?\\c:"},
      {"device namespace with forward slashes", "//./Z:/x", "//./Z:"},
      {"device path is a device", "\\\\.\\pipe\\x", "\\\\.\\pipe"},
      {"share through the namespace", "\\\\?\\UNC\\server\\share\\x", "\\\\?\\UNC\\server\\share"},
      {"share through the namespace, lower case", "//?/unc/server/share", "//?/unc/server/share"},
      {"UNC without a share is a device", "\\\\?\\UNC\\server", "\\\\?\\UNC"},
      {"volume by its GUID", "\\\\?\\Volume{1-2}\\x", "\\\\?\\Volume{1-2}"},
      {"namespace prefix alone", "\\\\.\\", "\\\\.\\"},
  };
  for (const auto& c : cases) EXPECT_EQ(VolumeName(c.in), c.want) << c.name;
}

// Only the text after the volume is cleaned. When that leaves ".", a volume longer than two
// characters stands alone, but a bare drive keeps the dot: "C:a\.." gives "C:.", since "C:" means
// that drive's working directory and not its root.
TEST(WindowsPathText, Clean) {
  const TextCase cases[] = {
      {"empty", "", "."},
      {"forward slashes turned", "C:/Src/Proj", "C:\\Src\\Proj"},
      {"mixed and doubled", "C:\\Src//Proj\\/bin\\", "C:\\Src\\Proj\\bin"},
      {"dot elements", "C:\\a\\.\\b\\..\\c", "C:\\a\\c"},
      {"above the root", "C:\\..\\..\\x", "C:\\x"},
      {"drive root", "C:\\", "C:\\"},
      {"drive root by slash", "C:/", "C:\\"},
      {"bare drive", "C:", "C:."},
      {"drive-relative emptied", "C:a\\..", "C:."},
      {"rooted without volume", "/a/b/", "\\a\\b"},
      {"relative leading dotdot", "..\\a\\..\\..\\b", "..\\..\\b"},
      {"share root", "\\\\server\\share", "\\\\server\\share"},
      {"share root with separator", "\\\\server\\share\\", "\\\\server\\share\\"},
      {"share path", "//server/share/a/../b/", "\\\\server\\share\\b"},
      {"above a share root", "\\\\server\\share\\..", "\\\\server\\share\\"},
      {"device drive and a dot", "\\\\.\\C:./", "\\\\.\\C:"},
      {"device drive, dot and a name", "\\/.\\a:./.m", "\\\\.\\a:.m"},
      // Cleaning never makes a volume name out of what was not one.
      {"no drive out of dot-dot", "x\\..\\C:", ".\\C:"},
      {"no drive out of dot-dot, longer", "x/../C:/a", ".\\C:\\a"},
  };
  for (const auto& c : cases) EXPECT_EQ(Clean(c.in), c.want) << c.name;
}

// The scan runs back from the end to a separator but never into the volume, so "C:x" gives 2 and a
// bare share root its full 14. In "\\?\C:\a\x" the volume takes 6 units and the answer is 9, just
// past the second-last name's separator.
TEST(WindowsPathText, DirLength) {
  const LengthCase cases[] = {
      {"empty", "", 0},
      {"bare name", "pairforge.exe", 0},
      {"relative", "bin\\tool.exe", 4},
      {"forward slash separates too", "bin/tool.exe", 4},
      {"doubled separator kept", "a\\\\b", 3},
      {"trailing separator", "a\\b\\", 4},
      {"rooted without volume", "\\x", 1},
      {"drive root", "C:\\", 3},
      {"file in a drive root", "C:\\x", 3},
      {"drive path", "C:\\a\\b", 5},
      {"drive-relative name", "C:x", 2},
      {"bare drive", "C:", 2},
      {"digit is no drive", "1:x", 0},
      {"share root", "\\\\server\\share", 14},
      {"file in a share root", "\\\\server\\share\\x", 15},
      {"share path, forward slashes", "//server/share/a/b", 17},
      {"namespace prefix, drive and folder", "\\\\?\\C:\\a\\x", 9},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DirLength(c.in), c.want) << c.name;
    // The expected number fits both widths only because the rows are ASCII, one unit per character
    // either way. Rows with other characters need wide literals of their own, as below.
    EXPECT_EQ(DirLength(cases::Wide(c.in)), c.want) << c.name << ", wide";
  }
  // Wide text is read unit by unit: a character whose low byte is "\" or ":" is neither.
  EXPECT_EQ(DirLength(L"C:\\Ä\\x"), 5u);
  EXPECT_EQ(DirLength(L"a\u015cb"), 0u);  // Ŝ
  EXPECT_EQ(DirLength(L"C\u013ab"), 0u);  // ĺ
}

// Unlike VolumeName, this gives 0 for shares and devices. A drive behind the namespace prefix
// counts with it: 4 units for "\\?\" and 2 for "C:" make 6.
TEST(WindowsPathText, DriveLength) {
  const LengthCase cases[] = {
      {"empty", "", 0},
      {"one letter", "C", 0},
      {"drive", "C:\\x", 2},
      {"lower-case drive, relative", "c:x", 2},
      {"digit is no drive", "1:x", 0},
      {"colon later", "a\\b:c", 0},
      {"rooted", "\\x:y", 0},
      {"share", "\\\\server\\share\\x:y", 0},
      {"namespace prefix", "\\\\?\\C:\\x", 6},
      {"device namespace prefix", "\\\\.\\C:\\x", 6},
      {"prefix with forward slashes", "//?/c:/x", 6},
      {"prefix without a drive", "\\\\?\\UNC\\server\\share", 0},
      {"prefix alone", "\\\\?\\", 0},
      {"other prefix", "\\\\x\\C:", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DriveLength(c.in), c.want) << c.name;
    EXPECT_EQ(DriveLength(cases::Wide(c.in)), c.want) << c.name << ", wide";
  }
  EXPECT_EQ(DriveLength(L"C\u013ax"), 0u);  // ĺ
}

// The text between the volume and DirLength is cleaned and put back behind the volume. Roots are
// fixed points, which lets a caller climb with Dir until the result stops changing.
TEST(WindowsPathText, Dir) {
  const TextCase cases[] = {
      {"program", "E:\\Src\\bin\\tool.exe", "E:\\Src\\bin"},
      {"forward slash separates too", "E:/Src/bin/tool.exe", "E:\\Src\\bin"},
      {"trailing separator gives itself", "E:\\Src\\Proj\\", "E:\\Src\\Proj"},
      {"module file", "E:\\Src\\Proj\\go.mod", "E:\\Src\\Proj"},
      {"bare name", "pairforge.exe", "."},
      {"relative", "bin\\pairforge.exe", "bin"},
      {"drive root is its own", "C:\\", "C:\\"},
      {"file in a drive root", "C:\\pairforge.exe", "C:\\"},
      {"drive-relative name", "C:pairforge.exe", "C:."},
      {"share root is its own", "\\\\server\\share", "\\\\server\\share"},
      {"share root with separator", "\\\\server\\share\\", "\\\\server\\share\\"},
      {"file in a share root", "\\\\server\\share\\go.mod", "\\\\server\\share\\"},
      {"share path", "\\\\server\\share\\proj\\bin\\x.exe", "\\\\server\\share\\proj\\bin"},
      {"cleaned", "c:\\a\\\\b\\.\\c\\..\\tool.exe", "c:\\a\\b"},
      {"walk step", "e:\\src\\proj\\bin", "e:\\src\\proj"},
      // After the drive, a doubled separator is not the start of a share.
      {"doubled separator after a drive", "C:\\\\a\\b\\x.exe", "C:\\a\\b"},
      // What GOMOD may be given in the device namespace.
      {"module file on a drive of the device namespace", "\\\\.\\Z:\\Src\\Proj\\go.mod",
       "\\\\.\\Z:\\Src\\Proj"},
      {"module file in the root there", "\\\\.\\Z:\\go.mod", "\\\\.\\Z:\\"},
      {"module file on a device", "\\\\.\\pipe\\a\\go.mod", "\\\\.\\pipe\\a"},
  };
  for (const auto& c : cases) EXPECT_EQ(Dir(c.in), c.want) << c.name;
}

TEST(WindowsPathText, IsAbs) {
  // A volume longer than a drive is absolute by itself, even with nothing after it; a drive also
  // needs a separator in third place.
  for (const char* path : {"C:\\", "c:/x", "\\\\server\\share", "//server/share/x", "\\\\.\\Z:\\x",
                           "\\\\?\\C:\\", "\\\\.\\pipe\\x"}) {
    EXPECT_TRUE(IsAbs(path)) << path;
  }
  // "\x" lacks a drive, "C:x" depends on that drive's working directory, and "\\server" has no
  // share and so no volume at all.
  for (const char* path : {"", "x", "\\x", "/x", "C:", "C:x", "\\\\server"}) {
    EXPECT_FALSE(IsAbs(path)) << path;
  }
}

// Paths that aren't absolute go one of three ways. Another drive's working directory is unknown,
// so "E:bin" starts at "E:\"; a rooted path takes just the volume of cwd; the others, "c:bin" on
// the same drive included, are appended to cwd. Drive letters are compared without case, and the
// result keeps the spelling of cwd.
TEST(WindowsPathText, AbsFrom) {
  const AbsCase cases[] = {
      {"empty is cwd", "C:\\Users\\Me", "", "C:\\Users\\Me"},
      {"dot is cwd", "C:\\Users\\Me", ".", "C:\\Users\\Me"},
      {"relative", "C:\\Users\\Me", "Desktop\\bin", "C:\\Users\\Me\\Desktop\\bin"},
      {"parent, slashes turned", "C:\\Users\\Me", "../You/", "C:\\Users\\You"},
      {"absolute ignores cwd", "C:\\Users\\Me", "E:/Src//Proj/", "E:\\Src\\Proj"},
      {"rooted takes the cwd's drive", "D:\\work", "\\Src\\x", "D:\\Src\\x"},
      {"same drive, relative", "C:\\Users\\Me", "c:bin", "C:\\Users\\Me\\bin"},
      {"other drive, relative", "C:\\Users\\Me", "E:bin", "E:\\bin"},
      {"bare other drive", "C:\\Users\\Me", "E:", "E:\\"},
      {"drive root cwd", "C:\\", "bin", "C:\\bin"},
      {"share cwd", "\\\\server\\share\\proj", "..\\..\\x", "\\\\server\\share\\x"},
      {"rooted on a share", "\\\\server\\share\\proj", "\\x", "\\\\server\\share\\x"},
      // A drive of the device namespace keeps that spelling, and never becomes a folder of the
      // working directory's drive.
      {"drive of the device namespace", "C:\\Users\\Me", "\\\\.\\Z:\\Src\\..\\Proj",
       "\\\\.\\Z:\\Proj"},
  };
  for (const auto& c : cases) EXPECT_EQ(AbsFrom(c.cwd, c.path), c.want) << c.name;
}

TEST(WindowsPathText, OnADevice) {
  // A device is what remains in the namespace once a drive and a complete UNC share are ruled out,
  // so "\\?\UNC\server" counts as one, and so does the bare prefix.
  for (const char* path :
       {"\\\\.\\pipe\\x", "\\\\?\\Volume{1-2}\\x", "\\\\?\\UNC\\server", "//./COM1", "\\\\.\\"}) {
    EXPECT_TRUE(OnADevice(path)) << path;
  }
  // In "\\.x\y" the fourth character is not a separator, so there is no namespace prefix.
  for (const char* path : {"\\\\.\\C:\\x", "\\\\?\\c:\\x", "\\\\?\\UNC\\server\\share\\x", "C:\\x",
                           "\\\\server\\share\\x", "\\x", "x", "\\\\.x\\y"}) {
    EXPECT_FALSE(OnADevice(path)) << path;
  }
}

// Each quote is dropped and flips whether a semicolon splits. In "a"";"b the third quote opens
// again before the semicolon, so the result is the single entry a;b. A quote left open runs to the
// end of the list.
TEST(WindowsPathText, SplitList) {
  const ListCase cases[] = {
      {"empty gives nothing", "", {}},
      {"two entries", "C:\\Dev;E:\\Src", {"C:\\Dev", "E:\\Src"}},
      {"colon does not split", "C:\\a:b", {"C:\\a:b"}},
      {"quoted entry", "\"C:\\My;Dir\";E:\\Src", {"C:\\My;Dir", "E:\\Src"}},
      {"quotes inside an entry", "C:\\\"a;b\"\\c", {"C:\\a;b\\c"}},
      {"every quote toggles", "\"a\"\";\"b", {"a;b"}},
      {"unbalanced quote keeps the rest", "\"a;b;c", {"a;b;c"}},
      {"empty quotes give an empty entry", "\"\";x", {"", "x"}},
      {"empty entries kept", ";C:\\a;;E:\\b;", {"", "C:\\a", "", "E:\\b", ""}},
      {"blanks kept", " C:\\a ; E:\\b", {" C:\\a ", " E:\\b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitList(c.in), c.want) << c.name;
}

// Stands in for the system's tables, for a few letters beyond ASCII of each UTF-8 length.
char32_t SomeLetters(char32_t c) {
  // Each pair keeps its UTF-8 length, so the rows exercise the two-, three- and four-byte branches
  // of decoding and encoding.
  switch (c) {
    case U'Ä':
      return U'ä';
    case U'Σ':
      return U'σ';
    case U'Ｚ':  // fullwidth, three bytes
      return U'ｚ';
    case U'𐐀':  // Deseret, four bytes
      return U'𐐨';
    default:
      // Drive letters and folder names in the same rows must still be lowered, so the rest goes to
      // the ASCII rule.
      return AsciiLower(c);
  }
}

TEST(WindowsPathText, Lower) {
  // The characters @ [ ` { stand directly before and after the ranges A-Z and a-z, so a range
  // check that is off by one changes them.
  const TextCase ascii[] = {
      {"drive and folders", "E:\\Src\\Proj", "e:\\src\\proj"},
      {"already lower", "c:\\dev", "c:\\dev"},
      {"non-ASCII left to the mapping", "C:\\Ärger", "c:\\Ärger"},
      {"punctuation", "C:\\A-Z_[@]`{", "c:\\a-z_[@]`{"},
  };
  // Without a mapping argument, which is also how kWindowsRules folds case, only A-Z change.
  for (const auto& c : ascii) EXPECT_EQ(Lower(c.in), c.want) << c.name;

  // Bytes that don't decode are copied one at a time: \xc3 is followed by "(", which is no
  // continuation byte, and \xed\xa0\x80 would be a surrogate. The "(" and "B" after the stray byte
  // are still read. The capital alpha stays because SomeLetters has no entry for it.
  const TextCase mapped[] = {
      {"two-byte letters", "C:\\ÄRGER\\ΣΑ", "c:\\ärger\\σΑ"},
      {"three-byte letter", "Ｚ:", "ｚ:"},
      {"four-byte letter", "\\𐐀x", "\\𐐨x"},
      {"invalid bytes kept", "A\xff\xc3(B\xed\xa0\x80", "a\xff\xc3(b\xed\xa0\x80"},
      {"truncated sequence kept", "A\xe4\xb8", "a\xe4\xb8"},
  };
  for (const auto& c : mapped) EXPECT_EQ(Lower(c.in, SomeLetters), c.want) << c.name;
}

// Marks each run it is handed, to show where the runs begin and end.
std::string Bracket(std::string_view run) {
  // An empty run would show up as "<>", so the rows also prove that LowerRuns doesn't call the
  // mapping for one.
  std::string out(1, '<');
  out.append(run);
  out += '>';
  return out;
}

TEST(WindowsPathText, LowerRuns) {
  // The third row's run "A" ends at \xff; \xc3 follows at once with no run between them, and "(B"
  // makes the next. \xc0\xaf is an overlong slash and thus invalid. One literal is split after
  // \xff because the hex escape would otherwise take the "A" as a further digit.
  const TextCase cases[] = {
      {"empty", "", ""},
      {"one valid run", "C:\\ÄRGER\\𐐀", "<C:\\ÄRGER\\𐐀>"},
      {"invalid bytes kept between runs", "A\xff\xc3(B\xed\xa0\x80", "<A>\xff\xc3<(B>\xed\xa0\x80"},
      {"invalid byte first and last",
       "\xff"
       "A\xe4\xb8",
       "\xff<A>\xe4\xb8"},
      {"nothing valid", "\xc0\xaf", "\xc0\xaf"},
  };
  for (const auto& c : cases) EXPECT_EQ(LowerRuns(c.in, Bracket), c.want) << c.name;
}

TEST(WindowsPathText, ToSlash) {
  EXPECT_EQ(ToSlash("c:\\users\\me\\desktop"), "c:/users/me/desktop");
  EXPECT_EQ(ToSlash("\\\\server\\share/x"), "//server/share/x");
}

// Device names reach a device in any directory, with any extension: a key file named after one
// would hand the key to a port or a console. Only the last element counts.
TEST(WindowsPathText, NamesADevice) {
  // The last element is cut at its first dot and trailing blanks go, so "nul .private.key" is
  // compared as "NUL". COM and LPT need exactly one digit from 1 to 9 or a superscript 1, 2 or 3,
  // which is two bytes in UTF-8 and therefore matched as text.
  const struct {
    const char* name;
    const char* path;
    bool want;
  } cases[] = {
      {"null device", "nul", true},
      {"with the key file's extension", "C:\\store/NUL.private.key", true},
      {"lower case", "c:\\store\\aux.public.key", true},
      {"printer", "prn.private.key", true},
      {"console", "Con.private.key", true},
      {"blank before the extension", "nul .private.key", true},
      {"dots before the extension", "nul...private.key", true},
      {"console input", "CONIN$.private.key", true},
      {"console output", "c:/store/conout$.public.key", true},
      {"serial port", "COM1.private.key", true},
      {"printer port nine", "lpt9.public.key", true},
      {"superscript one", "COM\u00b9.private.key", true},
      {"superscript two", "lpt\u00b2.public.key", true},
      {"superscript three", "LPT\u00b3", true},
      {"port zero", "COM0.private.key", false},
      {"two digits", "COM10.private.key", false},
      {"superscript four", "COM\u2074.private.key", false},
      {"console without its dollar", "CONIN.private.key", false},
      {"longer name", "nulls.private.key", false},
      {"device as the extension", "api.nul", false},
      {"device as a directory", "con/api.private.key", false},
      {"ordinary key", "api.private.key", false},
      {"empty key name", ".private.key", false},
  };
  for (const auto& c : cases) EXPECT_EQ(NamesADevice(c.path), c.want) << c.name;
}

// A colon after the drive makes a stream of another file on NTFS, wherever it stands.
TEST(WindowsPathText, NamesAStream) {
  // The search for a colon starts behind the drive: in "c:a:b.private.key" it starts at index 2
  // and finds the one at 3.
  const struct {
    const char* name;
    const char* path;
    bool want;
  } cases[] = {
      {"in the key file's name", "c:\\p\\a:b.private.key", true},
      {"in a directory", "c:/p:q/static/keystore/api.private.key", true},
      {"relative, after the drive", "c:a:b.private.key", true},
      {"the drive's alone", "c:\\p\\static\\keystore\\api.private.key", false},
      {"a drive-relative name", "c:api.private.key", false},
      {"no drive", "keystore/api.private.key", false},
  };
  for (const auto& c : cases) EXPECT_EQ(NamesAStream(c.path), c.want) << c.name;
}

// The project path cases of the target platform, composed from the rules above the way the
// resolution uses them: absolute program directory, lower-cased, against GOPATH entries.
TEST(WindowsPathText, ProjectPathEdgeCases) {
  // Dir has to run before AbsFrom: a bare "tool.exe" becomes "." and then the working directory
  // itself.
  const auto dirOf = [](const char* program) {
    return Lower(AbsFrom("C:\\Users\\Me", Dir(program)));
  };
  const auto firstMatch = [&](const char* program, const char* gopath) {
    const std::string dir = dirOf(program);
    // Entries are tried in list order and the first match wins. They are lower-cased but not
    // cleaned, unlike the program's directory.
    for (const std::string& entry : SplitList(gopath)) {
      const std::string prefix = Lower(entry);
      // The empty prefix starts every text, so an empty entry in the list would match any program
      // if it weren't skipped.
      if (!prefix.empty() && dir.starts_with(prefix)) return prefix;
    }
    return std::string("(no match)");
  };
  EXPECT_EQ(firstMatch("E:\\Src\\bin\\tool.exe", "C:\\Dev;E:\\Src"), "e:\\src");
  // The comparison is by plain text and not by path element, so "c:\dev" matches
  // "c:\devtools\bin".
  EXPECT_EQ(firstMatch("C:\\Devtools\\bin\\tool.exe", "C:\\Dev"), "c:\\dev");
  EXPECT_EQ(firstMatch("E:\\Src\\bin\\tool.exe", "\"E:\\Src\""), "e:\\src");
  EXPECT_EQ(firstMatch("C:\\Src\\bin\\tool.exe", "C:/Src"), "(no match)");
  // Spelling both sides with forward slashes doesn't help: Dir turns the program's to backslashes,
  // while the entry stays "c:/src".
  EXPECT_EQ(firstMatch("C:/Src/bin/tool.exe", "C:/Src"), "(no match)");
  // The entry's trailing backslash is kept in the result.
  EXPECT_EQ(firstMatch("c:\\dev\\bin\\tool.exe", "c:\\dev\\"), "c:\\dev\\");

  // GOMOD keeps its case; its directory part with a trailing backslash is itself.
  EXPECT_EQ(AbsFrom("C:\\Users\\Me", Dir("E:\\Src\\Proj\\")), "E:\\Src\\Proj");
  EXPECT_EQ(AbsFrom("C:\\Users\\Me", Dir("E:\\Src\\Proj\\go.mod")), "E:\\Src\\Proj");

  // The fallback: the program's directory, lower-cased, with forward slashes.
  EXPECT_EQ(ToSlash(dirOf("C:\\Users\\Me\\Desktop\\tool.exe")), "c:/users/me/desktop");
  EXPECT_EQ(ToSlash(dirOf("tool.exe")), "c:/users/me");

  // The module-file walk climbs to the root of a drive or a share and stops there.
  std::vector<std::string> walk;
  for (std::string d = dirOf("\\\\Server\\Share\\Proj\\Bin\\x.exe");; d = Dir(d)) {
    walk.push_back(d);
    // The check comes after the push, so the root is in the list too; without it the loop would
    // repeat the root forever.
    if (Dir(d) == d) break;
  }
  // The share root ends in a backslash because Dir keeps the separator after the volume.
  EXPECT_EQ(walk, (std::vector<std::string>{"\\\\server\\share\\proj\\bin",
                                            "\\\\server\\share\\proj", "\\\\server\\share\\"}));
}

}  // namespace
}  // namespace platform::pathtext::windows
