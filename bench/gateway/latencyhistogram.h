#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Latencies in 10 µs steps up to 100 ms (and one bin above), cheap enough to record one sample
// per delivered message and small enough to pass between processes as text.
class LatencyHistogram
{
public:
    static constexpr int64_t BinNs = 10000;
    static constexpr size_t Bins = 10000;

    LatencyHistogram();

    void add(int64_t ns);
    void merge(const LatencyHistogram& other);
    uint64_t count() const { return samples; }
    // Upper edge of the bin holding the given fraction of samples, in ms; 0 when empty.
    double percentileMs(double fraction) const;
    double maxMs() const { return double(largestNs) / 1e6; }

    // "bin:count ..." for the bins that hold samples, then "max:<ns>".
    std::string toText() const;
    static LatencyHistogram fromText(const std::string& text);

private:
    std::vector<uint64_t> bins; // the last one holds everything from 100 ms on
    uint64_t samples = 0;
    int64_t largestNs = 0;
};
