/*
 * Rebuilds the search list on each call from the link /proc/self/exe and a process-wide,
 * mutex-guarded list of added folders, then takes the first folder where the name exists. Lookup
 * and message text both go through program_file_folders, so they agree on folders and order. An
 * added folder affects only later calls.
 */
#include "zelvar/base/program_files.h"

#include <system_error>

#include "zelvar/base/thread_annotations.h"

namespace zelvar {

namespace {

namespace fs = std::filesystem;

struct ExtraFolders {
    Mutex mutex;
    std::vector<fs::path> folders GUARDED_BY(mutex);
};

// Built on first use, so it is ready even for a call made during static initialisation.
ExtraFolders& extra_folders() {
    static ExtraFolders extra;
    return extra;
}

} // namespace

fs::path program_folder() {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec || !exe.is_absolute())
        return {};
    return exe.parent_path();
}

std::vector<fs::path> program_file_folders(ProgramFileKind kind) {
    std::vector<fs::path> out;
    const fs::path own = program_folder();
    if (!own.empty()) {
        out.push_back(own);
        // For example, /opt/z/bin/prog yields /opt/z/bin, then /opt/z/lib/zelvar for a module or
        // /opt/z/share/zelvar for data.
        if (own.filename() == "bin") {
            const fs::path prefix = own.parent_path();
            out.push_back(kind == ProgramFileKind::module ? prefix / "lib" / "zelvar"
                                                          : prefix / "share" / "zelvar");
        }
    }
    ExtraFolders& extra = extra_folders();
    MutexLock g(extra.mutex);
    out.insert(out.end(), extra.folders.begin(), extra.folders.end());
    return out;
}

std::string program_file_folders_text(ProgramFileKind kind) {
    std::string text;
    for (const auto& folder : program_file_folders(kind))
        text += (text.empty() ? "" : ", ") + folder.string();
    return text;
}

std::optional<fs::path> find_program_file(const fs::path& name, ProgramFileKind kind) {
    for (const fs::path& folder : program_file_folders(kind)) {
        std::error_code ec;
        const fs::path candidate = folder / name;
        // With an error code, exists returns false instead of throwing, so a folder that cannot be
        // examined is passed over.
        if (fs::exists(candidate, ec))
            return candidate;
    }
    return std::nullopt;
}

fs::path program_file_path(const fs::path& name, ProgramFileKind kind) {
    if (auto found = find_program_file(name, kind))
        return *found;
    const fs::path own = program_folder();
    std::error_code ec;
    // If the working folder cannot be read either, current_path gives an empty path and the result
    // is the bare name.
    return (own.empty() ? fs::current_path(ec) : own) / name;
}

void add_program_file_folder(fs::path folder) {
    ExtraFolders& extra = extra_folders();
    MutexLock g(extra.mutex);
    extra.folders.push_back(std::move(folder));
}

} // namespace zelvar
