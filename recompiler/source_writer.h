// Source writing driver: turns an analysed project into the C sources of the
// game module (function files, resume files, "zr4_tables.c" and the list
// "sources.txt") and summarises the run.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "recompiler/tables.h"

namespace mipsloom {

class Project;
struct RunControl;
struct EmitJob;

// Result of a recompiler run: analysis counts and what was written.
struct Summary {
    size_t functions = 0;
    size_t jump_tables = 0;
    size_t tracked_jumps = 0;
    size_t unresolved_jumps = 0;
    size_t functions_with_messages = 0;
    size_t files = 0;
    size_t files_written = 0;
    std::vector<std::string> messages;
    std::vector<std::string> file_names;
    std::vector<std::string> shared_code_warnings;
    size_t segments_with_stale = 0;
    size_t stale_entries = 0;
};

// Writes every source file of the project into `out_dir`. Returns false with
// `error` set when the project is not analysed, a segment name is not a C
// identifier, the folder cannot be created, a file cannot be written or a
// function cannot be translated; returns false with `error` untouched when
// cancelled. `summary` is overwritten in every case.
bool write_sources(const Project& project, const std::filesystem::path& out_dir,
                   const RunControl& control, Summary& summary, std::string& error);

// The function files of one segment (at most `functions_per_file` functions
// each, 0 meaning all in one) followed by its resume file.
std::vector<SourceFile> write_segment_sources(const EmitJob& job, size_t functions_per_file,
                                              std::vector<std::string>* messages);

// Writes `text` to `path` unless the file already holds exactly these bytes.
// Returns whether it wrote; a write that fails throws std::runtime_error with
// "cannot write <file>".
bool write_if_changed(const std::filesystem::path& path, const std::string& text);

} // namespace mipsloom
