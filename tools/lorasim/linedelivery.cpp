/*
 * Turns each write into timed pieces and hands them out once they are due. A write first gives
 * every byte an arrival time, then the profile groups the bytes into pieces, and addPiece queues
 * them in order of time for takeDue and nextDue. No clock is read here: callers pass the time in.
 * The line, the last piece and the adapter's tick are remembered between writes, so a later write
 * queues behind an earlier one.
 */
#include "linedelivery.h"

#include <algorithm>
#include <vector>

namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

struct ProfileName
{
    LineDelivery::Profile profile;
    const char* name;
};

const ProfileName kProfiles[] = {
        {LineDelivery::Profile::Whole, "whole"},       {LineDelivery::Profile::Trickle, "trickle"},
        {LineDelivery::Profile::Chunks62, "chunks62"}, {LineDelivery::Profile::Chunks8, "chunks8"},
        {LineDelivery::Profile::Random, "random"},
};

} // namespace

LineDelivery::LineDelivery(Profile profile, bool pacing, uint32_t seed)
    : kind(profile)
    , paced(pacing)
    , random(seed)
{
}

// Restarts the tick clock at the next chunked write and closes the last piece, so new bytes never
// join one cut under the old profile.
void LineDelivery::setProfile(Profile profile, bool pacing)
{
    kind = profile;
    paced = pacing;
    ticking = false;
    lastTickOpen = false;
}

void LineDelivery::write(const QByteArray& bytes, Clock::time_point now)
{
    if (bytes.isEmpty())
        return;
    const bool pace = paced || kind == Profile::Trickle;
    std::vector<Clock::time_point> arrivals(static_cast<std::size_t>(bytes.size()));
    // A busy line delays the write: two bytes paced from 0 ms arrive at about 1.04 and 2.08 ms, so
    // one written at 1 ms arrives at about 3.13 ms.
    Clock::time_point onLine = pace ? std::max(now, lineFree) : now;
    for (Clock::time_point& arrival : arrivals) {
        if (pace)
            onLine += kByteTime;
        arrival = onLine;
    }
    lineFree = onLine;

    switch (kind) {
    case Profile::Whole:
        addPiece(std::max(arrivals.back(), lastAt), bytes);
        break;
    case Profile::Trickle:
        for (int i = 0; i < bytes.size(); ++i)
            addPiece(std::max(arrivals[std::size_t(i)], lastAt), bytes.mid(i, 1));
        break;
    case Profile::Chunks62:
        writeChunks(bytes, arrivals, 62, microseconds(16000));
        break;
    case Profile::Chunks8:
        writeChunks(bytes, arrivals, 8, microseconds(8333));
        break;
    case Profile::Random:
        writeRandom(bytes, arrivals);
        break;
    }
}

// The adapter hands over what it holds on each tick of its own clock, up to `size` bytes.
void LineDelivery::writeChunks(const QByteArray& bytes, const std::vector<Clock::time_point>& arrivals, int size,
                               microseconds period)
{
    if (!ticking) {
        ticking = true;
        // Placing the epoch one period back puts the first byte exactly on tick 1, so its tick is
        // its own arrival time.
        tickEpoch = arrivals.front() - period;
        lastTick = tickEpoch;
        lastTickOpen = false;
    }
    for (int i = 0; i < bytes.size(); ++i) {
        const Clock::duration sinceEpoch = arrivals[std::size_t(i)] - tickEpoch;
        // Rounds up to the next tick; a byte exactly on a tick keeps it.
        const auto ticks = (sinceEpoch + period - Clock::duration(1)) / period;
        Clock::time_point tick = std::max(tickEpoch + ticks * period, lastTick);
        // With size 8 and ten bytes arriving together, eight share the first tick; the ninth opens
        // the next one and the tenth joins it through lastTick.
        if (tick == lastTick && lastTickOpen && lastTickBytes < size) {
            pieces.back().bytes.append(bytes.at(i));
            ++lastTickBytes;
            continue;
        }
        if (tick == lastTick)
            tick += period;
        addPiece(tick, bytes.mid(i, 1));
        lastTick = tick;
        lastTickBytes = 1;
        lastTickOpen = true;
    }
}

void LineDelivery::writeRandom(const QByteArray& bytes, const std::vector<Clock::time_point>& arrivals)
{
    const int count = std::uniform_int_distribution<int>(1, std::min(3, bytes.size()))(random);
    std::vector<int> cuts;
    // Cuts are distinct and lie strictly inside the write, so no piece is empty; a single byte
    // gets count 1 and skips this loop, whose range would be invalid.
    while (int(cuts.size()) < count - 1) {
        const int cut = std::uniform_int_distribution<int>(1, bytes.size() - 1)(random);
        if (std::find(cuts.begin(), cuts.end(), cut) == cuts.end())
            cuts.push_back(cut);
    }
    std::sort(cuts.begin(), cuts.end());
    cuts.push_back(bytes.size());

    // The write comes once it is on the line, as the module's firmware flushes it, in pieces.
    int from = 0;
    Clock::time_point at = std::max(lastAt, arrivals.back());
    for (std::size_t i = 0; i < cuts.size(); ++i) {
        if (i > 0)
            at += milliseconds(std::uniform_int_distribution<int>(0, 20)(random));
        addPiece(at, bytes.mid(from, cuts[i] - from));
        from = cuts[i];
    }
}

void LineDelivery::addPiece(Clock::time_point at, const QByteArray& bytes)
{
    // Due times never go backwards, because takeDue and nextDue look only at the front.
    at = std::max(at, lastAt);
    pieces.push_back({at, bytes});
    lastAt = at;
}

QList<QByteArray> LineDelivery::takeDue(Clock::time_point now)
{
    QList<QByteArray> due;
    while (!pieces.empty() && pieces.front().at <= now) {
        due.append(pieces.front().bytes);
        pieces.pop_front();
    }
    // The piece that lastTickOpen spoke of is gone, so writeChunks must not append to
    // pieces.back().
    if (pieces.empty())
        lastTickOpen = false;
    return due;
}

LineDelivery::Clock::time_point LineDelivery::nextDue() const
{
    return pieces.empty() ? Clock::time_point::max() : pieces.front().at;
}

void LineDelivery::clear()
{
    pieces.clear();
    lastTickOpen = false;
}

// The match is case-sensitive, and profile keeps its value when the name is unknown.
bool LineDelivery::parseProfile(const QString& name, Profile& profile)
{
    for (const ProfileName& entry : kProfiles) {
        if (name == QLatin1String(entry.name)) {
            profile = entry.profile;
            return true;
        }
    }
    return false;
}

QString LineDelivery::profileName(Profile profile)
{
    for (const ProfileName& entry : kProfiles) {
        if (entry.profile == profile)
            return QString::fromLatin1(entry.name);
    }
    return QString();
}

QStringList LineDelivery::profileNames()
{
    QStringList names;
    for (const ProfileName& entry : kProfiles)
        names.append(QString::fromLatin1(entry.name));
    return names;
}
