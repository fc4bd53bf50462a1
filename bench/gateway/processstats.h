#pragma once

#include <sys/types.h>

// CPU time and memory of one process as the kernel accounts them (all threads together).
struct ProcessStats
{
    double cpuSeconds = 0; // user + system
    long rssKb = 0;        // resident now
    long hwmKb = 0;        // resident at its peak
    bool valid = false;

    static ProcessStats of(pid_t pid);
    // CPU time of the process's threads whose name starts with `prefix` (those alive now).
    static double threadCpuSeconds(pid_t pid, const char* prefix);
};
