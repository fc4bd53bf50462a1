/*
 * Reads CPU time and memory of a process from its text files under /proc. cpuTicks() picks the two
 * time fields out of a stat line, for of() with the whole process and for threadCpuSeconds() with
 * each matching thread, and both divide by the clock tick rate to get seconds.
 */
#include "processstats.h"

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include <dirent.h>
#include <unistd.h>

namespace {

// user + system time from a /proc .../stat line, in clock ticks.
unsigned long long cpuTicks(const std::string& line)
{
    // The command name may hold blanks; the fields after it are counted from its ')'.
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    // The text now starts at field 3, the state, so the loop counts from there to 14 (user) and 15
    // (system).
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14)
            utime = std::stoull(field);
        else if (i == 15)
            stime = std::stoull(field);
    }
    return utime + stime;
}

} // namespace

ProcessStats ProcessStats::of(pid_t pid)
{
    ProcessStats stats;
    const std::string dir = "/proc/" + std::to_string(pid) + "/";

    std::ifstream stat(dir + "stat");
    std::string line;
    // No line, as when the process is gone: the figures stay zero and valid stays false.
    if (!std::getline(stat, line))
        return stats;
    stats.cpuSeconds = double(cpuTicks(line)) / double(sysconf(_SC_CLK_TCK));

    std::ifstream status(dir + "status");
    while (std::getline(status, line)) {
        // The line reads like "VmRSS:  5120 kB"; stol() skips the blanks and stops at the unit.
        if (line.rfind("VmRSS:", 0) == 0)
            stats.rssKb = std::stol(line.substr(6));
        else if (line.rfind("VmHWM:", 0) == 0)
            stats.hwmKb = std::stol(line.substr(6));
    }
    stats.valid = true;
    return stats;
}

double ProcessStats::threadCpuSeconds(pid_t pid, const char* prefix)
{
    const std::string dir = "/proc/" + std::to_string(pid) + "/task/";
    DIR* tasks = ::opendir(dir.c_str());
    if (!tasks)
        return 0;
    unsigned long long ticks = 0;
    while (const dirent* entry = ::readdir(tasks)) {
        if (entry->d_name[0] == '.')
            continue;
        std::ifstream comm(dir + entry->d_name + "/comm");
        std::string name;
        // A thread may end between the listing and this read; it is then left out.
        if (!std::getline(comm, name) || name.compare(0, std::strlen(prefix), prefix) != 0)
            continue;
        std::ifstream stat(dir + entry->d_name + "/stat");
        std::string line;
        if (std::getline(stat, line))
            ticks += cpuTicks(line);
    }
    ::closedir(tasks);
    return double(ticks) / double(sysconf(_SC_CLK_TCK));
}
