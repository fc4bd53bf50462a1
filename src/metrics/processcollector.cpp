/*
 * Reads the figures of the running process from /proc and the system's limits and hands them over
 * as finished metric families, without a registry. The start time is worked out once in the
 * constructor; collect() reads everything else anew and changes no member. A source that cannot be
 * read counts as 0 instead of failing the scrape.
 */
#include "metrics/processcollector.h"

#include "metrics/metricnames.h"

#include <QFile>
#include <QStringList>

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

// The fields of /proc/self/stat after the command name, which may hold blanks.
QList<QByteArray> statFields()
{
    QFile file(QStringLiteral("/proc/self/stat"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray line = file.readAll();
    // The name may itself contain a closing bracket, so the last one is sought. Skipping it and
    // the blank after it leaves field 3 first.
    const int end = line.lastIndexOf(')');
    return end < 0 ? QList<QByteArray>() : line.mid(end + 2).trimmed().split(' ');
}

// Field n of /proc/[pid]/stat as the manual counts them (1 is the pid).
double statField(const QList<QByteArray>& fields, int n)
{
    // The list begins with field 3, so field 14 is at index 11. Fields missing after a failed read
    // give 0.
    const int index = n - 3;
    return index >= 0 && index < fields.size() ? fields.at(index).toDouble() : 0;
}

// Entries of /proc/self/fd, less the one that reading it takes.
double openDescriptors()
{
    DIR* dir = opendir("/proc/self/fd");
    if (!dir)
        return 0;
    int count = 0;
    while (const dirent* entry = readdir(dir)) {
        // Leaves out "." and "..", which are no descriptors.
        if (entry->d_name[0] != '.')
            ++count;
    }
    closedir(dir);
    return count - 1;
}

double bootTime()
{
    QFile file(QStringLiteral("/proc/stat"));
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    while (!file.atEnd()) {
        const QByteArray line = file.readLine();
        if (line.startsWith("btime "))
            return line.mid(6).trimmed().toDouble();
    }
    return 0;
}

prometheus::MetricFamily family(const char* name, const char* help, prometheus::MetricType type, double value)
{
    prometheus::ClientMetric metric;
    // The serializer reads the member that belongs to the family's type, so the value must go
    // there.
    if (type == prometheus::MetricType::Counter)
        metric.counter.value = value;
    else
        metric.gauge.value = value;
    return prometheus::MetricFamily{name, help, type, {metric}};
}

} // namespace

ProcessCollector::ProcessCollector()
{
    // Field 22 counts clock ticks since boot: at 100 ticks a second, 5000 means 50 seconds after
    // the boot time.
    startTime = bootTime() + statField(statFields(), 22) / double(sysconf(_SC_CLK_TCK));
}

std::vector<prometheus::MetricFamily> ProcessCollector::collect() const
{
    using prometheus::MetricType;
    const QList<QByteArray> fields = statFields();
    const double ticks = double(sysconf(_SC_CLK_TCK));
    const double cpu = (statField(fields, 14) + statField(fields, 15)) / ticks;
    // Field 24 is in pages and needs the page size; field 23, used below, is in bytes already.
    const double resident = statField(fields, 24) * double(sysconf(_SC_PAGESIZE));
    const double openFds = openDescriptors();
    rlimit limit{};
    // The soft limit is reported, as that is the one at which opening fails.
    const double maxFds = getrlimit(RLIMIT_NOFILE, &limit) == 0 ? double(limit.rlim_cur) : 0;
    return {
        family(MetricNames::ProcessCpu, "Total user and system CPU time spent in seconds.", MetricType::Counter, cpu),
        family(MetricNames::ProcessResident, "Resident memory size in bytes.", MetricType::Gauge, resident),
        family(MetricNames::ProcessVirtual, "Virtual memory size in bytes.", MetricType::Gauge, statField(fields, 23)),
        family(MetricNames::ProcessOpenFds, "Number of open file descriptors.", MetricType::Gauge, openFds),
        family(MetricNames::ProcessMaxFds, "Maximum number of open file descriptors.", MetricType::Gauge, maxFds),
        family(MetricNames::ProcessStartTime, "Start time of the process since unix epoch in seconds.",
               MetricType::Gauge, startTime),
    };
}
