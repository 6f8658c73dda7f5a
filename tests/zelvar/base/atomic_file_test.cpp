/*
 * Checks atomic file replacement on real files in temporary folders: a write goes to a temporary
 * file beside the target, which is then renamed over it, so the target holds either its old or its
 * new contents. The tests make different steps fail, or act from the before_rename hook that runs
 * between the write and the rename, then compare contents, permission bits and the folder's
 * listing. The listing is what shows that no temporary was left behind. The umask and the file
 * size limit belong to the whole process, so scoped guards hold them. The last test covers the
 * clean-up of temporaries whose process has ended.
 */
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/fixtures/test_support.h"
#include "zelvar/base/atomic_file.h"

namespace fs = std::filesystem;
using zelvar::AtomicWriteError;
using zelvar::write_file_atomic;
using zelvar::test::FileSizeLimit;
using zelvar::test::read_file;
using zelvar::test::TempDir;
using zelvar::test::UmaskGuard;
using zelvar::test::write_plain;

namespace {

// The mask keeps the set-id and sticky bits too, so an unexpected one of those would also fail a
// comparison. fs::status follows a symbolic link to its target.
fs::perms mode_of(const fs::path& p) { return fs::status(p).permissions() & fs::perms::mask; }

// Directory iteration has no defined order, so the names are sorted to make them comparable with a
// literal list.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace

TEST(AtomicFile, NewFileHasExactBytesAndOwnerOnlyModeUnderOpenUmask) {
    TempDir dir;
    // With umask 0 nothing is masked away, so a mode of 0600 can come only from the writer itself.
    UmaskGuard umask_guard(0);
    // The length is given because the text has a NUL inside, where a plain C string would end: 9
    // bytes with the newline, the NUL, "binary" and 0xff make 17.
    const std::string data("line one\n\0binary\xff", 17);
    write_file_atomic(dir / "secret", data);
    EXPECT_EQ(read_file(dir / "secret"), data);
    EXPECT_EQ(mode_of(dir / "secret"), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"secret"});
}

TEST(AtomicFile, ReplacesExistingFileAndTightensItsMode) {
    TempDir dir;
    // The old text is the longer one, so an overwrite in place without truncation would leave its
    // tail and fail the exact comparison.
    write_plain(dir / "config", "old contents that are longer than the new ones");
    fs::permissions(dir / "config", fs::perms(0644));
    const zelvar::bytes data{'n', 'e', 'w', 0};
    write_file_atomic(dir / "config", zelvar::byte_span(data));
    EXPECT_EQ(read_file(dir / "config"), std::string("new\0", 4));
    EXPECT_EQ(mode_of(dir / "config"), fs::perms(0600));
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"config"});
}

TEST(AtomicFile, EmptyContents) {
    TempDir dir;
    write_plain(dir / "f", "something");
    write_file_atomic(dir / "f", std::string_view());
    // Empty data is still a write: the 9 old bytes must be gone, not kept as if there were nothing
    // to do.
    EXPECT_EQ(fs::file_size(dir / "f"), 0u);
}

TEST(AtomicFile, FailedWriteKeepsOldFileAndRemovesTemporary) {
    TempDir dir;
    const std::string old_text = "{\n    \"config_version\": 2\n}";
    write_plain(dir / "config", old_text);
    fs::permissions(dir / "config", fs::perms(0600));
    {
        // 4096 bytes do not fit under a limit of 64, so the write itself fails, before any rename.
        // The inner scope lifts the limit again before the checks.
        FileSizeLimit limit(64);
        EXPECT_THROW(write_file_atomic(dir / "config", std::string(4096, 'x')), AtomicWriteError);
    }
    EXPECT_EQ(read_file(dir / "config"), old_text);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"config"});
}

TEST(AtomicFile, FailedReplaceKeepsTargetAndRemovesTemporary) {
    TempDir dir;
    // A non-empty folder cannot be replaced by a file: the rename step fails.
    fs::create_directory(dir / "target");
    write_plain(dir / "target" / "inside", "kept");
    try {
        write_file_atomic(dir / "target", "data");
        FAIL() << "expected AtomicWriteError";
    } catch (const AtomicWriteError& e) {
        // The message has to name the path the caller asked for, since the temporary's name would
        // mean nothing to the user.
        EXPECT_NE(std::string(e.what()).find("target"), std::string::npos) << e.what();
    }
    EXPECT_EQ(read_file(dir / "target" / "inside"), "kept");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"target"});
}

TEST(AtomicFile, MissingFolderFails) {
    TempDir dir;
    EXPECT_THROW(write_file_atomic(dir / "absent" / "f", "data"), AtomicWriteError);
    // The writer must not create missing parent folders, not even on its way to failing.
    EXPECT_FALSE(fs::exists(dir / "absent"));
}

TEST(AtomicFile, ReadOnlyFolderFailsAndKeepsOldFile) {
    if (::geteuid() == 0)
        GTEST_SKIP() << "permissions do not bind root";
    TempDir dir;
    write_plain(dir / "config", "old");
    // Mode 0500 still lets the folder be entered and listed but not changed, so no temporary can
    // be created in it. The file's own mode plays no part in this.
    fs::permissions(dir.path(), fs::perms(0500));
    EXPECT_THROW(write_file_atomic(dir / "config", "new"), AtomicWriteError);
    // Write permission has to come back before `dir` goes out of scope, or the file inside could
    // not be deleted. The expectation above is non-fatal, so this line is reached even when it
    // fails.
    fs::permissions(dir.path(), fs::perms(0700));
    EXPECT_EQ(read_file(dir / "config"), "old");
}

// The versions differ in letter and in length (3000 to 3003 bytes), so a mixture or a shortened
// file equals none of them. The threads also share one process id, so a temporary name made from
// that alone would be the same for all of them.
TEST(AtomicFile, ConcurrentWritersLeaveOneWholeVersion) {
    TempDir dir;
    constexpr int writers = 4, rounds = 25;
    std::vector<std::string> versions;
    for (int w = 0; w < writers; ++w)
        versions.push_back(std::string(3000 + w, static_cast<char>('a' + w)));
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w)
        threads.emplace_back([&, w] {
            // `w` is captured by value because the loop that starts the threads goes on changing
            // its own. `versions` is complete before the first thread starts and only read
            // afterwards, so it needs no lock.
            for (int r = 0; r < rounds; ++r)
                write_file_atomic(dir / "shared", versions[w]);
        });
    // Readers never see a torn file, only one writer's whole contents.
    for (int r = 0; r < 50; ++r) {
        std::string seen = read_file(dir / "shared");
        // An empty read is passed over, since the first rename may not have happened yet and no
        // version is empty.
        if (!seen.empty()) {
            EXPECT_NE(std::find(versions.begin(), versions.end(), seen), versions.end());
        }
    }
    // Joining first means that all the renames are finished, so the listing below can demand that
    // "shared" is alone.
    for (auto& t : threads)
        t.join();
    EXPECT_NE(std::find(versions.begin(), versions.end(), read_file(dir / "shared")),
              versions.end());
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"shared"});
}

TEST(AtomicFile, ModePolicyOverExistingAndNewFiles) {
    // `before` is the mode of an existing file, or nullopt for no file. The umask is 0 unless a
    // case sets it, so the 0600 results are not owed to it.
    struct Case {
        zelvar::FileMode mode;
        std::optional<fs::perms> before;
        fs::perms after;
        mode_t umask = 0;
    };
    // private_0600 ignores what was there, keep_existing copies it and falls back to 0600 for a
    // new file, and from_umask computes 0666 without the umask's bits whatever the old mode was:
    // under 027 an existing 0600 file becomes 0640. The 0400 case works because replacing a file
    // needs write permission on the folder, not on the file.
    const Case cases[] = {
        {zelvar::FileMode::private_0600, fs::perms(0640), fs::perms(0600)},
        {zelvar::FileMode::private_0600, std::nullopt, fs::perms(0600)},
        {zelvar::FileMode::keep_existing, fs::perms(0640), fs::perms(0640)},
        {zelvar::FileMode::keep_existing, fs::perms(0400), fs::perms(0400)},
        {zelvar::FileMode::keep_existing, std::nullopt, fs::perms(0600)},
        {zelvar::FileMode::from_umask, std::nullopt, fs::perms(0666)},
        {zelvar::FileMode::from_umask, std::nullopt, fs::perms(0644), 022},
        {zelvar::FileMode::from_umask, fs::perms(0600), fs::perms(0640), 027},
        {zelvar::FileMode::from_umask, fs::perms(0666), fs::perms(0644), 022},
    };
    for (const Case& c : cases) {
        // Traces print in decimal: 0640 appears as 416.
        SCOPED_TRACE(static_cast<int>(c.before.value_or(fs::perms::none)));
        SCOPED_TRACE(c.umask);
        UmaskGuard umask_guard(c.umask);
        TempDir dir;
        if (c.before) {
            write_plain(dir / "f", "old");
            // Sets the exact starting mode. Unlike file creation, this call is not subject to the
            // umask.
            fs::permissions(dir / "f", *c.before);
        }
        write_file_atomic(dir / "f", "new", c.mode);
        EXPECT_EQ(read_file(dir / "f"), "new");
        EXPECT_EQ(mode_of(dir / "f"), c.after);
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"f"});
    }
}

// A write that may only create leaves a file that appeared meanwhile alone; keeping a mode asks
// for that too when there was no file to take the mode from.
TEST(AtomicFile, CreateOnlyNeverReplacesAFileThatAppeared) {
    // The first pass asks for create_only. The second asks for keep_existing on a name that is
    // still free, which has to end in the same refusal.
    for (const bool asked : {true, false}) {
        SCOPED_TRACE(asked);
        TempDir dir;
        zelvar::AtomicWriteOptions options;
        options.create_only = asked;
        // The hook plays another process that creates the target after the temporary is written
        // and before it is moved into place.
        options.before_rename = [&](const fs::path&) { write_plain(dir / "f", "appeared"); };
        const auto mode = asked ? zelvar::FileMode::private_0600 : zelvar::FileMode::keep_existing;
        EXPECT_THROW(write_file_atomic(dir / "f", "new", mode, options), zelvar::AtomicFileExists);
        EXPECT_EQ(read_file(dir / "f"), "appeared");
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"f"});
    }
    // The counterpart: with the name still free at the end, create_only writes as usual.
    TempDir dir;
    zelvar::AtomicWriteOptions options;
    options.create_only = true;
    write_file_atomic(dir / "f", "new", zelvar::FileMode::private_0600, options);
    EXPECT_EQ(read_file(dir / "f"), "new");
}

TEST(AtomicFile, PerProcessTemporaryNameReplacesALeftoverWithoutFollowingIt) {
    TempDir dir;
    const std::string tmp_name = "f.tmp." + std::to_string(::getpid());
    write_plain(dir / "victim", "untouched");
    // A link left under the very name the writer will use. Opening it without removing it first
    // would write through to "victim".
    fs::create_symlink(dir / "victim", dir / tmp_name);
    zelvar::AtomicWriteOptions options;
    options.temp_name = zelvar::TempName::per_process;
    fs::path seen;
    options.before_rename = [&](const fs::path& tmp) { seen = tmp; };
    write_file_atomic(dir / "f", "new", zelvar::FileMode::private_0600, options);
    EXPECT_EQ(seen, dir / tmp_name);
    EXPECT_EQ(read_file(dir / "f"), "new");
    EXPECT_EQ(read_file(dir / "victim"), "untouched");
    // The link is gone as well: a fresh file took its name and was then renamed to "f".
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"f", "victim"}));
}

TEST(AtomicFile, FailuresKeepTheTargetAndNameTheirStep) {
    TempDir dir;
    write_plain(dir / "f", "old");
    zelvar::AtomicWriteOptions options;
    // An exception from the hook reaches the caller, but only after the finished temporary has
    // been removed.
    options.before_rename = [](const fs::path&) { throw zelvar::Error("injected"); };
    EXPECT_THROW(write_file_atomic(dir / "f", "new", zelvar::FileMode::private_0600, options),
                 zelvar::Error);
    EXPECT_EQ(read_file(dir / "f"), "old");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"f"});
    try {
        write_file_atomic(dir / "absent" / "f", "data");
        FAIL() << "expected AtomicWriteError";
    } catch (const AtomicWriteError& e) {
        EXPECT_EQ(e.step(), "cannot create temporary file");
        // The system's error number is kept in the exception, so callers can tell causes apart
        // without reading the message.
        EXPECT_EQ(e.error_number(), ENOENT);
        EXPECT_EQ(std::string(e.what()),
                  "Cannot write " + (dir / "absent" / "f").string() +
                      ": cannot create temporary file: " + std::strerror(ENOENT));
    }
}

// A write killed midway leaves "<name>.tmp.<pid>"; once that process is gone the file is
// removed, while those of live processes, and files that merely look alike, stay.
TEST(AtomicFile, OrphanedTempFilesOfDeadProcessesRemoved) {
    TempDir dir;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves with _exit so that it does not run the exit handlers or flush the output
    // buffers it copied from the test process.
    if (child == 0)
        ::_exit(0);
    int status = 0;
    // Waiting also reaps the child. Until then it would remain as a zombie and its process id
    // would still count as in use.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    const std::string dead = std::to_string(child);
    const std::string self = std::to_string(::getpid());
    // Of these, only "f.tmp." with the dead id may go. Process 1 and this process are alive, "x"
    // before the digits makes no process id, and "g.tmp." belongs to another target.
    for (const std::string& name : std::vector<std::string>{
             "f", "f.tmp." + dead, "f.tmp." + self, "f.tmp.1", "f.tmp.x" + dead, "g.tmp." + dead})
        write_plain(dir / name, "x");
    ::symlink((dir / "f").c_str(), (dir / "f.tmp.999999999").c_str());
    // The two are the dead child's file and the link ending in 999999999, an id above what Linux
    // hands out.
    EXPECT_EQ(zelvar::remove_orphaned_temp_files(dir / "f"), 2);
    std::vector<std::string> kept = {"f", "f.tmp.1", "f.tmp." + self, "f.tmp.x" + dead,
                                     "g.tmp." + dead};
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(names_in(dir.path()), kept);
    // Removing the link must not touch the file it points to, which is "f" itself.
    EXPECT_EQ(read_file(dir / "f"), "x");
    // A folder that does not exist counts as nothing to clean and is not an error.
    EXPECT_EQ(zelvar::remove_orphaned_temp_files(dir / "absent" / "f"), 0);
}
