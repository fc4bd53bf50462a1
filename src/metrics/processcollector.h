#pragma once

#include <prometheus/metric_family.h>

#include <vector>

// The standard process_* series of this process, read from /proc when asked for: CPU seconds,
// resident and virtual memory, open and allowed descriptors, start time.
class ProcessCollector
{
public:
    ProcessCollector();
    std::vector<prometheus::MetricFamily> collect() const;

private:
    double startTime = 0; // seconds since the epoch
};
