#pragma once

// The reference of the command benchmarks: one bare process start, and nothing else.

#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace bench {

/// posix_spawnp("sh", "-c", "true") and waitpid; whether the shell ran and exited 0.
inline bool spawnShellTrue()
{
    char shell[] = "sh";
    char flag[] = "-c";
    char line[] = "true";
    char* argv[] = {shell, flag, line, nullptr};
    pid_t pid = 0;
    int status = 0;
    return posix_spawnp(&pid, "sh", nullptr, nullptr, argv, environ) == 0 && waitpid(pid, &status, 0) == pid
           && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace bench
