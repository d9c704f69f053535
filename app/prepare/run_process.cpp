#include "app/prepare/run_process.h"

#include <mutex>

#include <SDL3/SDL_process.h>
#include <SDL3/SDL_stdinc.h>
#include <SDL3/SDL_properties.h>
#include <SDL3/SDL_timer.h>

namespace zr4setup {

namespace {

constexpr uint32_t kPollMs = 50;

// SDL reports a child ended by a signal as the negated signal number, which
// would collide with -1 (cannot start) and -2 (cancelled), so a compiler
// killed by SIGINT would pass for a cancel. Report it as the shell does.
int exit_code_from_sdl(int code) {
    return code < 0 ? 128 - code : code;
}

}  // namespace

int run_process(const std::vector<std::string>& argv, const std::atomic<bool>& cancel) {
    if (argv.empty() || argv[0].empty()) return kRunCannotStart;

    // The strings stay owned by the caller's vector for the whole call.
    std::vector<const char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& a : argv) args.push_back(a.c_str());
    args.push_back(nullptr);

    // SDL makes its copy of the process environment on first use, without a
    // lock; make it once here so that compile threads starting children at
    // the same moment do not each make one.
    static std::once_flag environment_once;
    std::call_once(environment_once, [] { SDL_GetEnvironment(); });

    SDL_PropertiesID props = SDL_CreateProperties();
    if (props == 0) return kRunCannotStart;
    SDL_SetPointerProperty(props, SDL_PROP_PROCESS_CREATE_ARGS_POINTER, args.data());
    SDL_SetNumberProperty(props, SDL_PROP_PROCESS_CREATE_STDIN_NUMBER, SDL_PROCESS_STDIO_NULL);
    SDL_SetNumberProperty(props, SDL_PROP_PROCESS_CREATE_STDOUT_NUMBER, SDL_PROCESS_STDIO_NULL);
    SDL_SetNumberProperty(props, SDL_PROP_PROCESS_CREATE_STDERR_NUMBER, SDL_PROCESS_STDIO_NULL);
    SDL_Process* process = SDL_CreateProcessWithProperties(props);
    SDL_DestroyProperties(props);
    if (!process) return kRunCannotStart;

    int code = 0;
    for (;;) {
        if (SDL_WaitProcess(process, false, &code)) {
            SDL_DestroyProcess(process);
            return exit_code_from_sdl(code);
        }
        if (cancel.load()) {
            SDL_KillProcess(process, true);
            SDL_WaitProcess(process, true, &code);
            SDL_DestroyProcess(process);
            return kRunCancelled;
        }
        SDL_Delay(kPollMs);
    }
}

}  // namespace zr4setup
