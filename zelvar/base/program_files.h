#pragma once
// Where the program finds the files it brings along: its desktop module and its data (message
// catalogues, the currency table, the desktop's fonts). In a build tree they lie beside the
// program; an installation puts the program in PREFIX/bin, its modules in PREFIX/lib/zelvar and
// its data in PREFIX/share/zelvar. Only folders derived from the program's own location are
// searched, never the working folder, the library search path or the data directory: a module
// found there would run as the program.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zelvar {

enum class ProgramFileKind { module, data };

// The folder of the running program (/proc/self/exe), empty when it cannot be read.
std::filesystem::path program_folder();

// The folders searched for a file of that kind, in order: the program's folder, the
// installation's folder of that kind (when the program lies in a folder named "bin"), then the
// folders added with add_program_file_folder.
std::vector<std::filesystem::path> program_file_folders(ProgramFileKind kind);

// Those folders as one text for a message, separated by ", "; empty when there are none.
std::string program_file_folders_text(ProgramFileKind kind);

// `name` in the first of those folders that holds it; absent when none does.
std::optional<std::filesystem::path> find_program_file(const std::filesystem::path& name,
                                                       ProgramFileKind kind);

// find_program_file's answer, else `name` beside the program (in the working folder when the
// program's folder is unknown): where a file that is not there yet would be expected.
std::filesystem::path program_file_path(const std::filesystem::path& name, ProgramFileKind kind);

// A further folder to search for both kinds, after the others. A program that is built away from
// the build's root (the test-chain program, one folder below it) names the root this way before
// the run starts.
void add_program_file_folder(std::filesystem::path folder);

} // namespace zelvar
