#include "processstats.h"

#include <fstream>
#include <sstream>
#include <string>

#include <unistd.h>

ProcessStats ProcessStats::of(pid_t pid)
{
    ProcessStats stats;
    const std::string dir = "/proc/" + std::to_string(pid) + "/";

    std::ifstream stat(dir + "stat");
    std::string line;
    if (!std::getline(stat, line))
        return stats;
    // The command name may hold blanks; the fields after it are counted from its ')'.
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14)
            utime = std::stoull(field);
        else if (i == 15)
            stime = std::stoull(field);
    }
    stats.cpuSeconds = double(utime + stime) / double(sysconf(_SC_CLK_TCK));

    std::ifstream status(dir + "status");
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0)
            stats.rssKb = std::stol(line.substr(6));
        else if (line.rfind("VmHWM:", 0) == 0)
            stats.hwmKb = std::stol(line.substr(6));
    }
    stats.valid = true;
    return stats;
}
