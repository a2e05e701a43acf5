#include "platform/replacement/transaction.h"

#include <algorithm>
#include <array>

#include "platform/exit_cleanup.h"
#include "platform/memory.h"
#include "platform/replacement/ops.h"
#include "platform/replacement/temp_name.h"

namespace platform::fs {

namespace {

// How long a run waits for the lock of a key store in silence before it says so.
constexpr std::chrono::milliseconds kQuietWait{3000};

// How many taken names a new file's name is tried against before the run gives up.
constexpr unsigned kAttempts = 100;

// The directory part of `path` with its separator ("dir/" of "dir/name"), the volume of a
// path relative to one ("c:" of "c:name"), "" for a bare name.
std::string DirectoryPart(std::string_view path, const path::PathRules& rules) {
  return std::string(path.substr(0, rules.dirLength(path)));
}

// The directory as a line names it: "." for the working directory.
std::string Shown(const std::string& dir) { return dir.empty() ? std::string(".") : dir; }

std::string Text(std::string_view op, std::string_view path, const SysError& error) {
  return PathErrorText(op, path, error.text);
}

std::uint32_t nextSerial = 0;

}  // namespace

struct Replacement::Entry {
  std::string name;    // as the caller gave it, for every error line
  std::string target;  // what the rename replaces: `name` with its links followed
  std::string dir;     // the directory part of `target`, where every file of the entry lies
  std::string base;    // the final name of `target`
  Identity dirId;
  bool existed = false;
  Existing old;  // of the file replaced, when it `existed`
  std::string temp;
  int tempSlot = -1;
  std::string kept;  // a second name of the file replaced, during the commit
  int keptSlot = -1;
};

struct Replacement::Held {
  Identity id;
  ReplacementOps::Lock lock;
};

Replacement::Replacement(ReplacementOps& ops, const path::PathRules& rules)
    : ops_(ops), rules_(rules) {}

Replacement::~Replacement() { Discard(); }

namespace {

// What the final name of a target holds: nothing, or a regular file the caller may write.
struct Found {
  bool exists = false;
  Existing old;
};

// `node` is what a status query on `target` found, where the caller has just made one. The
// identity is told only where it is asked for: Stage compares none.
Result<Found> Examine(ReplacementOps& ops, const std::string& target, const std::string& name,
                      bool identity, std::optional<SysResult<Node>> known = std::nullopt) {
  auto node = known ? std::move(*known) : ops.Lstat(target);
  if (!node) {
    if (node.error().kind == Failure::kMissing) return Found{};
    return Fail(Text("open", name, node.error()));
  }
  if (node->kind == Node::Kind::kDirectory)
    return Fail(PathErrorText("open", name, "is a directory"));
  if (node->kind != Node::Kind::kRegular) {
    return Fail(PathErrorText("open", name, "not a regular file"));
  }
  // Replacing needs no write access to the file itself, but a file the caller may not write is
  // one the caller did not mean to have replaced.
  auto old = ops.Examine(target, identity);
  if (!old) return Fail(Text("open", name, old.error()));
  return Found{true, *old};
}

// The file that a chain of symbolic links ends at, which may not exist yet, and what the status
// query on it found.
struct Resolved {
  std::string target;
  SysResult<Node> node;
};

// Follows `name` through symbolic links to the file that they end at.
Result<Resolved> Resolve(ReplacementOps& ops, const path::PathRules& rules,
                         const std::string& name) {
  std::string target = name;
  for (int hops = 0;; ++hops) {
    auto node = ops.Lstat(target);
    if (!node) {
      if (node.error().kind == Failure::kMissing) return Resolved{std::move(target), node};
      return Fail(Text("open", name, node.error()));
    }
    if (node->kind != Node::Kind::kLink) return Resolved{std::move(target), node};
    if (hops == 40) return Fail(PathErrorText("open", name, "too many levels of symbolic links"));
    auto to = ops.ReadLink(target);
    if (!to) return Fail(Text("open", name, to.error()));
    target = rules.isAbs(*to) ? *to : DirectoryPart(target, rules) + *to;
  }
}

}  // namespace

// Whether two entries name one file, by their directory and name or, with `identities`, by
// the identities of the files they would replace.
bool Replacement::SameFile(const Entry& a, const Entry& b, const path::PathRules& rules,
                           bool identities) {
  return (identities && a.existed && b.existed && a.old.id == b.old.id) ||
         (a.dirId == b.dirId && rules.foldCase(a.base) == rules.foldCase(b.base));
}

Result<> Replacement::Stage(std::string_view path, std::string_view contents, unsigned perm) {
  auto entry = std::make_unique<Entry>();
  entry->name = std::string(path);
  auto resolved = Resolve(ops_, rules_, entry->name);
  if (!resolved) return std::unexpected(resolved.error());
  entry->target = std::move(resolved->target);
  entry->dir = DirectoryPart(entry->target, rules_);
  entry->base = entry->target.substr(entry->dir.size());
  // The status query that ended the links is the one that tells what the target is.
  auto found = Examine(ops_, entry->target, entry->name, false, std::move(resolved->node));
  if (!found) return std::unexpected(found.error());
  entry->existed = found->exists;
  entry->old = found->old;
  // A directory spelled as an earlier file's is that one's (a pair's two files, as a rule): the
  // lock in Commit is taken by this identity, whatever the directory has become meanwhile.
  if (const auto same =
          std::ranges::find(entries_, entry->dir, [](const auto& e) { return e->dir; });
      same != entries_.end()) {
    entry->dirId = (*same)->dirId;
  } else {
    auto dirId = ops_.DirectoryIdentity(entry->dir);
    if (!dirId) return Fail(Text("open", entry->name, dirId.error()));
    entry->dirId = *dirId;
  }

  // Two names of one file would leave it holding the last contents staged alone. One that is
  // not there yet is known by its directory's identity and its name; one that is there, by its
  // own identity, which only the lock in Commit keeps from changing meanwhile.
  for (const auto& other : entries_) {
    if (SameFile(*entry, *other, rules_, false)) {
      return Fail(PathErrorText("open", entry->name, "same file as " + other->name));
    }
  }

  const bool secret = (perm & 077) == 0;
  const std::uint32_t pid = ops_.ProcessId();
  ReplacementOps::File file = -1;
  for (unsigned attempt = 0; file < 0; ++attempt) {
    entry->temp = entry->dir + temporary::Name(entry->base, pid, nextSerial++, ops_.Names());
    entry->tempSlot = exit_cleanup::Enlist(entry->temp);
    if (entry->tempSlot < 0)
      return Fail(PathErrorText("open", entry->name, "too many files staged"));
    // An existing file's looks are set below. Until then a secret is its owner's alone, and
    // anything else is as a new file would be: Windows under Wine keeps the access rights that
    // a file is made with, not those set on it afterwards.
    auto created = ops_.Create(entry->temp, perm);
    if (created) {
      file = *created;
    } else {
      exit_cleanup::Delist(entry->tempSlot);
      entry->tempSlot = -1;
      if (created.error().kind != Failure::kExists || attempt + 1 == kAttempts) {
        return Fail(Text("open", entry->name, created.error()));
      }
    }
  }

  Result<> result;
  if (entry->existed) {
    auto looks = ops_.TakeLooks(file, entry->temp, entry->target, entry->old.looks, secret);
    if (!looks && looks.error().kind != Failure::kUnsupported) {
      result = Fail(Text("chmod", entry->name, looks.error()));
    }
  }
  for (std::size_t done = 0; result && done < contents.size();) {
    auto wrote = ops_.Write(file, contents.substr(done));
    if (!wrote) {
      result = Fail(Text("write", entry->name, wrote.error()));
    } else if (*wrote == 0) {
      result = Fail("short write");
    } else {
      done += *wrote;
    }
  }
  if (result) {
    if (auto flushed = ops_.Flush(file); !flushed) {
      result = Fail(Text("sync", entry->name, flushed.error()));
    }
  }
  if (auto closed = ops_.Close(file); !closed && result) {
    result = Fail(Text("close", entry->name, closed.error()));
  }
  if (!result) {
    std::ignore = ops_.Remove(entry->temp);
    exit_cleanup::Delist(entry->tempSlot);
    return result;
  }
  entries_.push_back(std::move(entry));
  return {};
}

namespace {

// Copies all of `from` to the new file `to`, with the looks of `old`, flushed. On failure
// nothing of `to` is left, and the error names `name`.
Result<> Copy(ReplacementOps& ops, const std::string& from, const Looks& old, const std::string& to,
              const std::string& name, SysError& taken) {
  auto in = ops.OpenRead(from);
  if (!in) return Fail(Text("open", name, in.error()));
  // Its own owner's alone until it takes the old file's looks.
  auto out = ops.Create(to, 0600);
  if (!out) {
    std::ignore = ops.Close(*in);
    if (out.error().kind != Failure::kExists) return Fail(Text("open", name, out.error()));
    taken = out.error();
    return std::unexpected(Error{});
  }
  Result<> result;
  if (auto looks = ops.TakeLooks(*out, to, from, old, false);
      !looks && looks.error().kind != Failure::kUnsupported) {
    result = Fail(Text("chmod", name, looks.error()));
  }
  std::array<char, 4096> buf;
  while (result) {
    auto n = ops.Read(*in, buf);
    if (!n) result = Fail(Text("read", name, n.error()));
    if (!n || *n == 0) break;
    for (std::size_t done = 0; result && done < *n;) {
      auto wrote = ops.Write(*out, std::string_view(buf.data() + done, *n - done));
      if (!wrote) {
        result = Fail(Text("write", name, wrote.error()));
      } else if (*wrote == 0) {
        result = Fail("short write");
      } else {
        done += *wrote;
      }
    }
  }
  // The old private key.
  memory::Wipe(buf.data(), buf.size());
  if (result) {
    if (auto flushed = ops.Flush(*out); !flushed)
      result = Fail(Text("sync", name, flushed.error()));
  }
  std::ignore = ops.Close(*in);
  if (auto closed = ops.Close(*out); !closed && result) {
    result = Fail(Text("close", name, closed.error()));
  }
  if (!result && !ops.Remove(to)) {
    result = Fail(result.error().message + "; a copy of " + name + " is left as " + to);
  }
  return result;
}

}  // namespace

Result<> Replacement::Commit() {
  // Runs that write into one directory take turns, from here until the renames are flushed and
  // the leftovers gone: two runs of one key name would otherwise put the private key of one
  // beside the public key of the other. Every directory that files are staged in is locked, in
  // the order of their identities, so that two runs never wait for each other.
  std::vector<const Entry*> byDir;
  for (const auto& entry : entries_) byDir.push_back(entry.get());
  std::ranges::stable_sort(byDir, {}, &Entry::dirId);
  std::vector<Identity> unlocked;
  for (const Entry* entry : byDir) {
    if (std::ranges::any_of(locks_, [&](const Held& h) { return h.id == entry->dirId; }) ||
        std::ranges::find(unlocked, entry->dirId) != unlocked.end()) {
      continue;
    }
    auto lock = ops_.LockDirectory(entry->dir, entry->dirId, std::chrono::milliseconds(0));
    if (!lock && lock.error().kind == Failure::kBusy) {
      lock = ops_.LockDirectory(entry->dir, entry->dirId, kQuietWait);
      if (!lock && lock.error().kind == Failure::kBusy) {
        ops_.Say("pairforge: waiting for another run that replaces key files in " +
                 Shown(entry->dir) + " (find it with " + ops_.LockHolderHint(entry->dir) + ")\n");
        lock = ops_.LockDirectory(entry->dir, entry->dirId, ReplacementOps::kForever);
      }
    }
    if (lock) {
      locks_.push_back({entry->dirId, *lock});
    } else {
      unlocked.push_back(entry->dirId);
      ops_.Say("pairforge: cannot lock " + Shown(entry->dir) + " (" + lock.error().text +
               "); runs that replace key files there must not overlap\n");
    }
  }

  // What a target holds now, under the lock: another run may have replaced it since Stage.
  for (const auto& entry : entries_) {
    auto found = Examine(ops_, entry->target, entry->name, true);
    if (!found) return std::unexpected(found.error());
    entry->existed = found->exists;
    entry->old = found->old;
  }
  for (std::size_t i = 1; i < entries_.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (SameFile(*entries_[i], *entries_[j], rules_, true)) {
        return Fail(PathErrorText("open", entries_[i]->name, "same file as " + entries_[j]->name));
      }
    }
  }

  Result<> result;
  const std::uint32_t pid = ops_.ProcessId();
  // The old file of every name but the last keeps a second, hidden name until all are in
  // place, so that a rename that fails can give the earlier names their old files back.
  // Where none can be kept, nothing is renamed.
  for (std::size_t i = 0; result && i + 1 < entries_.size(); ++i) {
    Entry& entry = *entries_[i];
    if (!entry.existed) continue;
    bool linked = true;
    SysError taken;  // what the last name tried that was taken said
    for (unsigned attempt = 0; result && entry.kept.empty(); ++attempt) {
      const std::string kept =
          entry.dir + temporary::Name(entry.base, pid, nextSerial++, ops_.Names());
      const int slot = exit_cleanup::Enlist(kept);
      if (slot < 0) {
        result = Fail(PathErrorText("open", entry.name, "too many files staged"));
        break;
      }
      Result<> made;
      if (linked) {
        auto link = ops_.Link(entry.target, kept);
        if (!link && link.error().kind != Failure::kExists) linked = false;
        if (!link) taken = link.error();
        made = link ? Result<>() : std::unexpected(Error{});
      }
      if (!linked) made = Copy(ops_, entry.target, entry.old.looks, kept, entry.name, taken);
      if (made) {
        entry.kept = kept;
        entry.keptSlot = slot;
        continue;
      }
      exit_cleanup::Delist(slot);
      // An empty error is a name that is taken: the next one is tried.
      if (!made.error().message.empty()) {
        result = std::unexpected(made.error());
      } else if (attempt + 1 == kAttempts) {
        result = Fail(Text("open", entry.name, taken));
      }
    }
  }

  std::size_t placed = 0;
  std::string keptLines;
  if (result) {
    // Endings wait until every file is in place or given back: the process ends before the
    // first rename or after the last.
    const exit_cleanup::HeldOff heldOff;
    for (; placed < entries_.size(); ++placed) {
      Entry& entry = *entries_[placed];
      if (auto renamed = ops_.Rename(entry.temp, entry.target); !renamed) {
        result = Fail(Text("rename", entry.name, renamed.error()));
        break;
      }
      exit_cleanup::Delist(entry.tempSlot);
      entry.tempSlot = -1;
    }
    // The names already given new files get their old ones back, or none where none was.
    for (std::size_t i = placed; !result && i-- > 0;) {
      Entry& entry = *entries_[i];
      if (!entry.kept.empty()) {
        if (ops_.Rename(entry.kept, entry.target)) {
          exit_cleanup::Delist(entry.keptSlot);
          entry.keptSlot = -1;
          entry.kept.clear();
        } else {
          // The only name of the old file now: it stays, and the line says where. It leaves
          // the leftovers' names where it can, or the next run's sweep would take it.
          const std::string saved = SaveAside(entry, pid);
          exit_cleanup::Delist(entry.keptSlot);
          entry.keptSlot = -1;
          keptLines += "; the old " + entry.name + " is kept as " + saved;
          entry.kept.clear();
        }
      } else if (!entry.existed) {
        std::ignore = ops_.Remove(entry.target);
      }
    }
  }
  if (!result) result = Fail(result.error().message + keptLines);

  // A second name left is of a file that still has its own name, or that is replaced for good.
  // One that can't be removed is said.
  for (const auto& entry : entries_) {
    if (entry->kept.empty()) continue;
    if (auto removed = ops_.Remove(entry->kept); !removed) {
      result =
          Fail((result ? Text("remove", entry->kept, removed.error()) : result.error().message) +
               "; a copy of " + entry->name + " is left as " + entry->kept);
    }
    exit_cleanup::Delist(entry->keptSlot);
    entry->keptSlot = -1;
    entry->kept.clear();
  }

  // The renames are only lasting once the directories that hold them are on disk. A failure
  // names the directory, not a key file: the new files are in place, only not known to last.
  std::vector<Identity> flushed;
  for (std::size_t i = 0; i < placed && result; ++i) {
    const Entry& entry = *entries_[i];
    if (std::ranges::find(flushed, entry.dirId) != flushed.end()) continue;
    flushed.push_back(entry.dirId);
    if (auto synced = ops_.FlushDirectory(entry.dir);
        !synced && synced.error().kind != Failure::kUnsupported) {
      result = Fail(Text("sync", Shown(entry.dir), synced.error()));
    }
  }

  // What runs that were killed or lost their power left beside these files (staged new keys,
  // second names of old ones) outlives every later run unless one clears it: once this run's
  // own files are in place, and never the files of a process that is still running. Where a
  // directory could not be locked, runs must not overlap, as the line said.
  if (result) {
    std::vector<Identity> swept;
    for (const Entry* entry : byDir) {
      if (std::ranges::find(swept, entry->dirId) != swept.end()) continue;
      swept.push_back(entry->dirId);
      auto names = ops_.List(entry->dir);
      if (!names) continue;
      for (const std::string& name : *names) {
        const auto parsed = temporary::Parse(name);
        if (!parsed || parsed->pid == pid) continue;
        const bool ofOurs = std::ranges::any_of(entries_, [&](const auto& e) {
          return e->dirId == entry->dirId && temporary::IsOf(name, e->base, rules_);
        });
        if (ofOurs && !ops_.ProcessAlive(parsed->pid)) std::ignore = ops_.Remove(entry->dir + name);
      }
    }
  }
  Discard();
  return result;
}

std::string Replacement::SaveAside(const Entry& entry, std::uint32_t pid) {
  for (unsigned attempt = 0; attempt < kAttempts; ++attempt) {
    const std::string saved =
        entry.dir + temporary::Saved(entry.base, pid, nextSerial++, ops_.Names());
    auto node = ops_.Lstat(saved);
    if (node) continue;  // taken: the next serial is tried
    if (node.error().kind != Failure::kMissing || !ops_.Rename(entry.kept, saved)) break;
    return saved;
  }
  return entry.kept;
}

void Replacement::Discard() {
  for (const auto& entry : entries_) {
    if (entry->tempSlot >= 0) {
      std::ignore = ops_.Remove(entry->temp);
      exit_cleanup::Delist(entry->tempSlot);
    }
  }
  entries_.clear();
  // The locks go last, once nothing of this object is left to see.
  for (const Held& held : locks_) ops_.Unlock(held.lock);
  locks_.clear();
}

StagedFiles::StagedFiles() : Replacement(HostReplacementOps(), path::HostRules()) {}

}  // namespace platform::fs
