#include "platform/fs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <tuple>
#include <vector>

#include "platform/path/rules.h"
#include "platform/replacement/temp_name.h"
#include "platform/replacement/transaction.h"
#include "tests/support/scoped_temp_dir.h"

namespace platform::fs {
namespace {

namespace stdfs = std::filesystem;
using testing_support::ScopedTempDir;

std::string Slurp(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// "<op> <path>: " followed by some system text.
testing::AssertionResult IsPathError(const Result<>& r, const std::string& op,
                                     const stdfs::path& path) {
  if (r) return testing::AssertionFailure() << "succeeded";
  const std::string prefix = op + " " + path.string() + ": ";
  const std::string& got = r.error().message;
  if (!got.starts_with(prefix) || got.size() == prefix.size()) {
    return testing::AssertionFailure() << "\"" << got << "\" is not \"" << prefix << "<text>\"";
  }
  return testing::AssertionSuccess();
}

TEST(WriteFile, WritesTheBytesAsGiven) {
  ScopedTempDir tmp;
  const stdfs::path file = tmp.path() / "key";
  const std::string text = "-----BEGIN X-----\nQUJD\n-----END X-----\n";
  ASSERT_TRUE(WriteFile(file.string(), text, 0600));
  EXPECT_EQ(Slurp(file), text) << "line feeds stay line feeds";
}

TEST(WriteFile, ReplacesAnExistingFileWithTheNewBytesAlone) {
  ScopedTempDir tmp;
  const stdfs::path file = tmp.path() / "pub";
  std::ofstream(file) << "a much longer earlier content\n";
  ASSERT_TRUE(WriteFile(file.string(), "new\n", 0666));
  EXPECT_EQ(Slurp(file), "new\n");
}

TEST(WriteFile, FailuresNameTheOperationAndPath) {
  ScopedTempDir tmp;
  const stdfs::path dir = tmp.path() / "adir";
  stdfs::create_directory(dir);
  auto r = WriteFile(dir.string(), "x", 0600);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "open " + dir.string() + ": is a directory");
  const stdfs::path missing = tmp.path() / "no" / "such";
  EXPECT_TRUE(IsPathError(WriteFile(missing.string(), "x", 0600), "open", missing));
}

// The names in `dir`, so that a temporary file left behind would show.
std::vector<std::string> Names(const stdfs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : stdfs::directory_iterator(dir)) {
    const std::u8string name = entry.path().filename().u8string();
    names.emplace_back(name.begin(), name.end());
  }
  std::sort(names.begin(), names.end());
  return names;
}

bool OnWindows() { return std::string_view(path::HostRules().name) == "windows"; }

// `names` and what a commit leaves beside the files that it puts in a directory: on Windows the
// hidden file that runs lock there to take turns, which holds the last holder's id alone.
std::vector<std::string> WithLockFile(std::vector<std::string> names) {
  if (OnWindows()) names.emplace_back(".pairforge.lock");
  std::sort(names.begin(), names.end());
  return names;
}

TEST(StagedFiles, NothingChangesUntilCommitAndNothingIsLeftWithout) {
  ScopedTempDir tmp;
  const stdfs::path a = tmp.path() / "a.key", b = tmp.path() / "b.key";
  std::ofstream(a, std::ios::binary) << "old a\n";
  std::ofstream(b, std::ios::binary) << "old b\n";
  {
    StagedFiles files;
    ASSERT_TRUE(files.Stage(a.string(), "new a\n", 0600));
    ASSERT_TRUE(files.Stage(b.string(), "new b\n", 0666));
    EXPECT_EQ(Slurp(a), "old a\n");
    EXPECT_EQ(Names(tmp.path()).size(), 4u) << "two files staged beside the two old ones";
  }
  EXPECT_EQ(Slurp(a), "old a\n");
  EXPECT_EQ(Slurp(b), "old b\n");
  EXPECT_EQ(Names(tmp.path()), (std::vector<std::string>{"a.key", "b.key"}));

  // A failure of the second file leaves the first as it was too.
  stdfs::remove(b);
  stdfs::create_directory(b);
  {
    StagedFiles files;
    ASSERT_TRUE(files.Stage(a.string(), "new a\n", 0600));
    auto r = files.Stage(b.string(), "new b\n", 0666);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "open " + b.string() + ": is a directory");
  }
  EXPECT_EQ(Slurp(a), "old a\n");
  EXPECT_EQ(Names(tmp.path()), (std::vector<std::string>{"a.key", "b.key"}));

  stdfs::remove(b);
  StagedFiles files;
  ASSERT_TRUE(files.Stage(a.string(), "new a\n", 0600));
  ASSERT_TRUE(files.Stage(b.string(), "new b\n", 0666));
  ASSERT_TRUE(files.Commit());
  EXPECT_EQ(Slurp(a), "new a\n");
  EXPECT_EQ(Slurp(b), "new b\n");
  EXPECT_EQ(Names(tmp.path()), WithLockFile({"a.key", "b.key"}));
}

// The temporary names that `files` has staged in `dir`: every name there but `others`.
std::vector<std::string> StagedNames(const stdfs::path& dir, std::vector<std::string> others) {
  std::vector<std::string> staged = Names(dir);
  std::erase_if(staged, [&](const std::string& name) {
    return std::find(others.begin(), others.end(), name) != others.end();
  });
  return staged;
}

// A path from UTF-8 text, and back: the narrow forms are the code page's on Windows.
stdfs::path Utf8(const std::string& text) {
  return stdfs::path(std::u8string(text.begin(), text.end()));
}
std::string ToUtf8(const stdfs::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

// No process has this id: no Windows one is odd, and it is beyond any Linux pid_max (2^22).
constexpr std::uint32_t kEnded = 0x7fffffff;

// The name of the `serial`th file that process `pid` left beside the file `base`, as this host
// names it.
std::string LeftBy(std::uint32_t pid, const std::string& base, std::uint32_t serial) {
  ReplacementOps& ops = HostReplacementOps();
  return temporary::Name(base, ops.NameForm(base), pid, serial, ops.LongestName());
}

// Windows compares file names without regard to case, POSIX byte for byte.
bool CaseBlind() { return OnWindows(); }

// What a run killed in the middle left beside a file is removed by the next run that writes
// that file, and nothing else is: not a file that a running run holds, whatever id it carries, not
// what was left for another name, even one whose name starts the same, nor a user's file.
TEST(WriteFile, RemovesOnlyWhatAnEarlierRunLeftForTheSameFile) {
  ScopedTempDir tmp;
  std::string ours;  // a temporary name of this process beside a.key
  {
    StagedFiles files;
    ASSERT_TRUE(files.Stage((tmp.path() / "a.key").string(), "x\n", 0600));
    const std::vector<std::string> staged = StagedNames(tmp.path(), {});
    ASSERT_EQ(staged.size(), 1u);
    ours = staged[0];
  }
  const auto parsed = temporary::Parse(ours);
  ASSERT_TRUE(parsed) << ours;
  // A name of this process's own id that nothing holds is a dead run's (of another pid
  // namespace, or of a process that had this id before); one that a running run holds stays.
  std::vector<std::string> removed = {LeftBy(kEnded, "a.key", 3), ours};
  const std::string held = LeftBy(kEnded, "a.key", 5);
  ReplacementOps& ops = HostReplacementOps();
  const auto holder = ops.Create((tmp.path() / held).string(), 0600, true);
  ASSERT_TRUE(holder);
  char otherCheck[16];
  std::snprintf(otherCheck, sizeof otherCheck, "%x", parsed->check ^ 1u);
  std::vector<std::string> kept = {
      held,
      ".a.key.7fffffff-3-" + std::string(otherCheck) + ".tmp",
      LeftBy(kEnded, "a.key.b.key", 3),
      LeftBy(kEnded, "b.key", 3),
      ".a.key.mine.tmp",
      removed[0].substr(1),
  };
  // Another case of the name is the same file where names are compared without it.
  (CaseBlind() ? removed : kept).push_back(LeftBy(kEnded, "A.KEY", 4));
  for (const std::string& name : removed) std::ofstream(tmp.path() / name) << "left\n";
  for (const std::string& name : kept) {
    if (name != held) std::ofstream(tmp.path() / name) << "left\n";
  }
  ASSERT_TRUE(WriteFile((tmp.path() / "a.key").string(), "new\n", 0600));
  std::ignore = ops.Close(holder->file);
  std::vector<std::string> want = kept;
  want.push_back("a.key");
  want = WithLockFile(want);
  EXPECT_EQ(Names(tmp.path()), want);
}

// Another spelling of the name is the same file where the host says so: on Windows by its
// upcase of every letter, Cyrillic as much as ASCII, also in names cut short in the temporary
// names; on POSIX no other spelling is, even where the cut names share their front.
TEST(WriteFile, RemovesWhatWasLeftForAnotherSpellingOnlyWhereItIsTheSameFile) {
  const std::string cut(236, 'k');
  struct Case {
    const char* name;
    std::string written;
    std::string left;  // the name that a killed run wrote
  };
  const Case cases[] = {
      {"Cyrillic", "\xd0\xba\xd0\xbb\xd1\x8e\xd1\x87.key", "\xd0\x9a\xd0\x9b\xd0\xae\xd0\xa7.key"},
      {"CutShort", cut + "api.private.key", cut + "API.private.key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTempDir tmp;
    const std::string leftover = LeftBy(kEnded, c.left, 1);
    std::ofstream(tmp.path() / Utf8(leftover)) << "left\n";
    ASSERT_TRUE(WriteFile(ToUtf8(tmp.path() / Utf8(c.written)), "new\n", 0600));
    const std::vector<std::string> names = Names(tmp.path());
    EXPECT_EQ(std::find(names.begin(), names.end(), leftover) == names.end(), CaseBlind());
    EXPECT_EQ(names.size(), WithLockFile({c.written}).size() + (CaseBlind() ? 0 : 1));
  }
}

// The form in which the host compares names: each letter upcased on Windows, the name itself on
// POSIX.
TEST(ReplacementOps, NameFormIsTheFileSystemsComparison) {
  struct Case {
    const char* name;
    const char* windows;
  };
  const Case cases[] = {
      {"api.private.key", "API.PRIVATE.KEY"},
      {"\xd0\xba\xd0\xbb\xd1\x8e\xd1\x87", "\xd0\x9a\xd0\x9b\xd0\xae\xd0\xa7"},  // ключ, КЛЮЧ
      {"\xc3\xa9t\xc3\xa9", "\xc3\x89T\xc3\x89"},                                // été
      {"\xf0\x90\x90\xa8", "\xf0\x90\x90\xa8"},  // beyond the BMP: kept apart from its capital
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HostReplacementOps().NameForm(c.name), CaseBlind() ? c.windows : c.name) << c.name;
  }
}

TEST(MkdirAll, CreatesMissingParentsAndAcceptsExisting) {
  ScopedTempDir tmp;
  const stdfs::path deep = tmp.path() / "a" / "b" / "c";
  ASSERT_TRUE(MkdirAll(deep.string()));
  EXPECT_TRUE(stdfs::is_directory(deep));
  ASSERT_TRUE(MkdirAll(deep.string()));
  ASSERT_TRUE(MkdirAll((deep / "").string())) << "trailing separator";
}

// The whole message for a file in the way of mkdir at `file`, in this host's words.
std::string FileInTheWayMessage(const stdfs::path& file);

TEST(MkdirAll, FileInTheWayCreatesNothing) {
  ScopedTempDir tmp;
  const stdfs::path file = tmp.path() / "f";
  std::ofstream(file) << "x";
  struct Case {
    const char* name;
    stdfs::path request;
  };
  const Case cases[] = {
      {"at the path", file},
      {"at the parent", file / "sub"},
      {"above the parent", file / "sub" / "deeper"},
  };
  for (const auto& c : cases) {
    auto r = MkdirAll(c.request.string());
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message, FileInTheWayMessage(file)) << c.name;
  }
  EXPECT_EQ(std::distance(stdfs::directory_iterator(tmp.path()), stdfs::directory_iterator()), 1);
}

TEST(Exists, TrueForFilesAndDirectories) {
  ScopedTempDir tmp;
  std::ofstream(tmp.path() / "f") << "x";
  EXPECT_TRUE(Exists(tmp.str()));
  EXPECT_TRUE(Exists((tmp.path() / "f").string()));
  EXPECT_FALSE(Exists((tmp.path() / "missing").string()));
  EXPECT_FALSE(Exists((tmp.path() / "f" / "below").string()));
}

}  // namespace
}  // namespace platform::fs

#if defined(_WIN32)

#include <windows.h>
// After windows.h, which it needs.
#include <aclapi.h>

#include <vector>

#include "platform/windows/error_text.h"

namespace platform::fs {
namespace {

DWORD AttributesOf(const stdfs::path& p) { return ::GetFileAttributesW(p.c_str()); }

// The message part is the system's; which message it is is ours to choose.
std::string WithSystemText(const std::string& op, const stdfs::path& p, DWORD code) {
  return op + " " + p.string() + ": " + windows::SystemText(code);
}

// Windows says a file in the way of a directory makes the path not found.
std::string FileInTheWayMessage(const stdfs::path& file) {
  return WithSystemText("mkdir", file, ERROR_PATH_NOT_FOUND);
}

TEST(WriteFile, NewFilesAreNotReadOnly) {
  ScopedTempDir tmp;
  for (unsigned perm : {0600u, 0666u}) {
    const stdfs::path file = tmp.path() / ("perm" + std::to_string(perm));
    ASSERT_TRUE(WriteFile(file.string(), "x\n", perm));
    const DWORD attributes = AttributesOf(file);
    ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(attributes & FILE_ATTRIBUTE_READONLY, 0u) << perm;
  }
}

// Whether `p` has a protected access list that allows only the current user.
testing::AssertionResult IsOwnerOnly(const stdfs::path& p) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetNamedSecurityInfoW(p.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, &dacl, nullptr, &descriptor) != ERROR_SUCCESS) {
    return testing::AssertionFailure() << "no security information";
  }
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ::GetSecurityDescriptorControl(descriptor, &control, &revision);
  HANDLE token = nullptr;
  ::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token);
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> user(size);
  ::GetTokenInformation(token, TokenUser, user.data(), size, &size);
  ::CloseHandle(token);
  void* ace = nullptr;
  const bool one = dacl != nullptr && dacl->AceCount == 1 && ::GetAce(dacl, 0, &ace);
  const bool mine = one && static_cast<ACE_HEADER*>(ace)->AceType == ACCESS_ALLOWED_ACE_TYPE &&
                    ::EqualSid(&static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart,
                               reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid);
  const bool isProtected = (control & SE_DACL_PROTECTED) != 0;
  ::LocalFree(descriptor);
  if (!mine || !isProtected) {
    return testing::AssertionFailure() << (dacl ? dacl->AceCount : 0) << " entries, "
                                       << (isProtected ? "" : "not ") << "protected";
  }
  return testing::AssertionSuccess();
}

// Under Wine, which keeps no access lists of its own (the end-to-end suite checks what it makes
// of them), this runs on Windows only.
bool UnderWine() {
  return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

TEST(WriteFile, SecretsAreTheCurrentUsersAlone) {
  if (UnderWine()) GTEST_SKIP() << "Wine keeps no access lists";
  ScopedTempDir tmp;
  const stdfs::path fresh = tmp.path() / "new.private.key";
  ASSERT_TRUE(WriteFile(fresh.string(), "secret\n", 0600));
  EXPECT_TRUE(IsOwnerOnly(fresh));
  const stdfs::path existing = tmp.path() / "old.private.key";
  std::ofstream(existing, std::ios::binary) << "old\n";
  ASSERT_FALSE(IsOwnerOnly(existing));
  ASSERT_TRUE(WriteFile(existing.string(), "secret\n", 0600));
  EXPECT_TRUE(IsOwnerOnly(existing));
  EXPECT_EQ(Slurp(existing), "secret\n");
  const stdfs::path shared = tmp.path() / "new.public.key";
  ASSERT_TRUE(WriteFile(shared.string(), "public\n", 0666));
  EXPECT_FALSE(IsOwnerOnly(shared));
}

TEST(WriteFile, ReadOnlyOrHiddenFileIsNotReplaced) {
  ScopedTempDir tmp;
  for (DWORD attribute : {FILE_ATTRIBUTE_READONLY, FILE_ATTRIBUTE_HIDDEN}) {
    const stdfs::path file = tmp.path() / ("kept" + std::to_string(attribute));
    std::ofstream(file, std::ios::binary) << "old\n";
    ASSERT_TRUE(::SetFileAttributesW(file.c_str(), attribute));
    auto r = WriteFile(file.string(), "new\n", 0600);
    ASSERT_FALSE(r) << attribute;
    EXPECT_EQ(r.error().message,
              WithSystemText("open", file, ERROR_ACCESS_DENIED) +
                  (attribute == FILE_ATTRIBUTE_READONLY ? " (the file is read-only)"
                                                        : " (the file is hidden)"))
        << attribute;
    ::SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_NORMAL);
    EXPECT_EQ(Slurp(file), "old\n") << attribute;
  }
}

// A colon after the drive names a stream of a file on NTFS, never a file of its own.
TEST(WriteFile, StreamNameIsRefusedBeforeAnythingIsWritten) {
  ScopedTempDir tmp;
  const std::string path = tmp.str() + "/a:b.private.key";
  auto r = WriteFile(path, "secret\n", 0600);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "open " + path + ": " + windows::SystemText(ERROR_INVALID_NAME));
  EXPECT_TRUE(Names(tmp.path()).empty());
}

// The attributes of `p` as its handle tells them: Wine reports every name that starts with a
// dot as hidden when asked by name.
DWORD HandleAttributesOf(const stdfs::path& p) {
  const HANDLE h = ::CreateFileW(p.c_str(), FILE_READ_ATTRIBUTES,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return INVALID_FILE_ATTRIBUTES;
  BY_HANDLE_FILE_INFORMATION info;
  const bool known = ::GetFileInformationByHandle(h, &info);
  ::CloseHandle(h);
  return known ? info.dwFileAttributes : INVALID_FILE_ATTRIBUTES;
}

// Two key files whose names are the same for all the room a temporary name has for them: the
// second one's clean-up leaves the first one's staged file alone, and both are written. A name
// longer than any file's is refused before anything is written.
TEST(StagedFiles, NamesTooLongToKeepWholeInATemporaryName) {
  ScopedTempDir tmp;
  for (const std::size_t length : {231u, 237u, 243u}) {
    SCOPED_TRACE(length);
    const std::string key = (tmp.path() / std::string(length, 'k')).string();
    StagedFiles files;
    ASSERT_TRUE(files.Stage(key + ".private.key", "private\n", 0600));
    ASSERT_TRUE(files.Stage(key + ".public.key", "public\n", 0666));
    ASSERT_TRUE(files.Commit());
    EXPECT_EQ(Slurp(key + ".private.key"), "private\n");
    EXPECT_EQ(Slurp(key + ".public.key"), "public\n");
  }
  const std::string tooLong = (tmp.path() / std::string(244, 'k')).string() + ".private.key";
  auto r = WriteFile(tooLong, "private\n", 0600);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "open " + tooLong + ": file name too long: 256 UTF-16 characters, at most 255");
  EXPECT_EQ(Names(tmp.path()).size(), WithLockFile({}).size() + 6);
}

// Under Wine's default settings a file whose name starts with a dot is reported hidden when
// asked by its name, which Windows would not replace: such a key file is replaced all the same,
// again and again.
TEST(WriteFile, ADotNameIsReplacedLikeAnyOther) {
  ScopedTempDir tmp;
  const stdfs::path file = tmp.path() / ".env.private.key";
  for (const char* contents : {"first\n", "second\n", "third\n"}) {
    ASSERT_TRUE(WriteFile(file.string(), contents, 0600)) << contents;
    EXPECT_EQ(Slurp(file), contents);
  }
}

// A file half made is hidden, as its name is a dot name elsewhere: a killed run's leftovers show
// in no listing. Once in place it is hidden no longer.
TEST(StagedFiles, StagedFilesAreHiddenUntilInPlace) {
  ScopedTempDir tmp;
  const stdfs::path file = tmp.path() / "a.key";
  std::ofstream(file, std::ios::binary) << "old\n";
  for (int round = 0; round < 2; ++round) {
    StagedFiles files;
    ASSERT_TRUE(files.Stage(file.string(), "new\n", 0600));
    const std::vector<std::string> staged = StagedNames(tmp.path(), WithLockFile({"a.key"}));
    ASSERT_EQ(staged.size(), 1u);
    const DWORD attributes = HandleAttributesOf(tmp.path() / staged[0]);
    ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES);
    EXPECT_NE(attributes & FILE_ATTRIBUTE_HIDDEN, 0u) << staged[0];
    ASSERT_TRUE(files.Commit());
    EXPECT_EQ(HandleAttributesOf(file) & FILE_ATTRIBUTE_HIDDEN, 0u);
    EXPECT_EQ(AttributesOf(file) & FILE_ATTRIBUTE_HIDDEN, 0u);
  }
}

TEST(MkdirAll, AcceptsForwardSlashesAndDriveRoots) {
  ScopedTempDir tmp;
  std::string deep = (tmp.path() / "x").string() + "/y/z";
  ASSERT_TRUE(MkdirAll(deep));
  EXPECT_TRUE(stdfs::is_directory(tmp.path() / "x" / "y" / "z"));
  const std::string root = tmp.str().substr(0, 3);  // "C:\"
  EXPECT_TRUE(MkdirAll(root)) << root;
}

}  // namespace
}  // namespace platform::fs

#else

#include <sys/stat.h>
#include <unistd.h>

namespace platform::fs {
namespace {

std::string FileInTheWayMessage(const stdfs::path& file) {
  return "mkdir " + file.string() + ": not a directory";
}

unsigned ModeOf(const stdfs::path& p) {
  struct stat st;
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Sets the process umask for one scope.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(WriteFile, NewFilesTakeTheirModeUnderTheUmask) {
  ScopedTempDir tmp;
  struct Case {
    const char* name;
    mode_t umask;
    unsigned perm;
    unsigned want;
  };
  const Case cases[] = {
      {"secret, 022", 022, 0600, 0600}, {"secret, 077", 077, 0600, 0600},
      {"shared, 022", 022, 0666, 0644}, {"shared, 077", 077, 0666, 0600},
      {"shared, 002", 002, 0666, 0664},
  };
  for (const auto& c : cases) {
    const stdfs::path file = tmp.path() / c.name;
    ScopedUmask mask(c.umask);
    ASSERT_TRUE(WriteFile(file.string(), "text\n", c.perm)) << c.name;
    EXPECT_EQ(ModeOf(file), c.want) << c.name;
    EXPECT_EQ(Slurp(file), "text\n") << c.name;
  }
}

TEST(WriteFile, ExistingFileKeepsItsMode) {
  ScopedTempDir tmp;
  const stdfs::path file = tmp.path() / "pub";
  std::ofstream(file) << "a much longer earlier content\n";
  ::chmod(file.c_str(), 0640);
  ASSERT_TRUE(WriteFile(file.string(), "new\n", 0666));
  EXPECT_EQ(Slurp(file), "new\n");
  EXPECT_EQ(ModeOf(file), 0640u);
}

TEST(WriteFile, ExistingSecretLosesGroupAndOtherRights) {
  ScopedTempDir tmp;
  const stdfs::path file = tmp.path() / "priv";
  std::ofstream(file) << "old\n";
  ::chmod(file.c_str(), 0664);
  ASSERT_TRUE(WriteFile(file.string(), "secret\n", 0600));
  EXPECT_EQ(ModeOf(file), 0600u);
  EXPECT_EQ(Slurp(file), "secret\n");

  // Narrower than the default stays as it is: the owner may write it, and no more.
  ::chmod(file.c_str(), 0200);
  ASSERT_TRUE(WriteFile(file.string(), "again\n", 0600));
  EXPECT_EQ(ModeOf(file), 0200u);
}

TEST(WriteFile, SystemTextsOfFailures) {
  ScopedTempDir tmp;
  const std::string missing = (tmp.path() / "no" / "such").string();
  auto r = WriteFile(missing, "x", 0600);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "open " + missing + ": no such file or directory");
}

TEST(WriteFile, DeviceIsRefusedBeforeAnythingIsWritten) {
  if (!stdfs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full here";
  auto r = WriteFile("/dev/full", "x", 0666);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "open /dev/full: not a regular file");
}

TEST(MkdirAll, NewDirectoriesFollowTheUmask) {
  ScopedTempDir tmp;
  ScopedUmask mask(027);
  ASSERT_TRUE(MkdirAll((tmp.path() / "x" / "y").string()));
  EXPECT_EQ(ModeOf(tmp.path() / "x"), 0750u);
  EXPECT_EQ(ModeOf(tmp.path() / "x" / "y"), 0750u);
}

TEST(Getwd, RemovedWorkingDirectoryGivesTheSystemTextAlone) {
  const auto saved = stdfs::current_path();
  std::string message;
  {
    ScopedTempDir tmp;
    const stdfs::path gone = tmp.path() / "gone";
    stdfs::create_directory(gone);
    ASSERT_EQ(::chdir(gone.c_str()), 0);
    stdfs::remove(gone);
    auto wd = Getwd();
    ASSERT_FALSE(wd);
    message = wd.error().message;
    ASSERT_EQ(::chdir(saved.c_str()), 0);
  }
  EXPECT_EQ(message, "no such file or directory");
}

TEST(Exists, FalseForADanglingLink) {
  ScopedTempDir tmp;
  stdfs::create_symlink(tmp.path() / "nowhere", tmp.path() / "dangling");
  EXPECT_FALSE(Exists((tmp.path() / "dangling").string()));
}

}  // namespace
}  // namespace platform::fs

#endif
