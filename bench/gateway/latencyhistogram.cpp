/*
 * Counts latencies in bins of fixed width, so memory stays the same however many samples come in.
 * add() and merge() fill the bins, percentileMs() walks them from the bottom, and toText() and
 * fromText() carry them between processes, with the sample count rebuilt from the bins.
 */
#include "latencyhistogram.h"

#include <algorithm>
#include <sstream>

LatencyHistogram::LatencyHistogram() : bins(Bins + 1, 0) {}

void LatencyHistogram::add(int64_t ns)
{
    ns = std::max<int64_t>(ns, 0);
    // 25 000 ns lands in bin 2; from 100 ms on, the index is capped at the overflow bin.
    ++bins[std::min<size_t>(size_t(ns / BinNs), Bins)];
    ++samples;
    largestNs = std::max(largestNs, ns);
}

void LatencyHistogram::merge(const LatencyHistogram& other)
{
    for (size_t i = 0; i < bins.size(); ++i)
        bins[i] += other.bins[i];
    samples += other.samples;
    largestNs = std::max(largestNs, other.largestNs);
}

double LatencyHistogram::percentileMs(double fraction) const
{
    if (samples == 0)
        return 0;
    // The rank to reach, rounded and at least 1: with 200 samples, 0.99 gives 198.
    const uint64_t wanted = std::max<uint64_t>(1, uint64_t(fraction * double(samples) + 0.5));
    uint64_t seen = 0;
    for (size_t i = 0; i < bins.size(); ++i) {
        seen += bins[i];
        // The overflow bin has no upper edge, so the largest sample stands in.
        if (seen >= wanted)
            return i == Bins ? maxMs() : double((int64_t(i) + 1) * BinNs) / 1e6;
    }
    return maxMs();
}

std::string LatencyHistogram::toText() const
{
    std::ostringstream out;
    for (size_t i = 0; i < bins.size(); ++i) {
        if (bins[i])
            out << i << ':' << bins[i] << ' ';
    }
    out << "max:" << largestNs;
    return out.str();
}

LatencyHistogram LatencyHistogram::fromText(const std::string& text)
{
    LatencyHistogram histogram;
    std::istringstream in(text);
    std::string item;
    while (in >> item) {
        const size_t colon = item.find(':');
        if (colon == std::string::npos)
            continue;
        const std::string key = item.substr(0, colon);
        const long long value = std::stoll(item.substr(colon + 1));
        if (key == "max") {
            histogram.largestNs = value;
            continue;
        }
        const size_t bin = std::stoul(key);
        if (bin < histogram.bins.size()) {
            histogram.bins[bin] += uint64_t(value);
            histogram.samples += uint64_t(value);
        }
    }
    return histogram;
}
