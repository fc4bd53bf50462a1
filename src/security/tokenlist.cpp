/*
 * Turns a tokens file into a list of SHA-256 digests and looks tokens up in it. Loading builds a
 * separate list and assigns it only once the whole file has parsed, so a bad line midway leaves
 * the old entries in force. Matching hashes what the client presented; the later recheck reuses
 * the digest stored in the matched token.
 */
#include "security/tokenlist.h"

#include <QCryptographicHash>
#include <QFile>
#include <QRegularExpression>

#include <algorithm>

namespace {

QByteArray digestOf(const QByteArray& token)
{
    return QCryptographicHash::hash(token, QCryptographicHash::Sha256);
}

// Equal digests, looked at byte by byte to the end whatever the first difference.
bool sameDigest(const QByteArray& a, const QByteArray& b)
{
    // Entries have 32-byte digests; a default-made Token has an empty one and so equals none.
    if (a.size() != b.size())
        return false;
    // Volatile, so that the compiler cannot end the loop at the first difference.
    volatile unsigned char difference = 0;
    for (int i = 0; i < a.size(); ++i)
        difference = difference | (static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]));
    return difference == 0;
}

} // namespace

bool TokenList::load(const QString& path, QString* error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read %1: %2").arg(path, file.errorString());
        return false;
    }
    static const QRegularExpression blanks(QStringLiteral("\\s+"));
    QVector<Token> read;
    int lineNumber = 0;
    while (!file.atEnd()) {
        ++lineNumber;
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')))
            continue;
        const QStringList words = line.split(blanks);
        if (words.size() > 2) {
            *error = QStringLiteral("%1, line %2: expected TOKEN or NAME TOKEN").arg(path).arg(lineNumber);
            return false;
        }
        // "alice s3cret" gives the name alice and the digest of s3cret; "s3cret" alone leaves the
        // name empty.
        read.append(Token{words.size() == 2 ? words.first() : QString(), digestOf(words.last().toUtf8())});
    }
    if (read.isEmpty()) {
        *error = QStringLiteral("%1 holds no token").arg(path);
        return false;
    }
    entries = read;
    return true;
}

std::optional<TokenList::Token> TokenList::match(const QByteArray& presented) const
{
    const QByteArray digest = digestOf(presented);
    std::optional<Token> found;
    // Every entry is compared, so that the time taken does not tell which one matched.
    for (const Token& entry : entries) {
        // The comparison stands first: after !found it would be skipped once a match was found. Of
        // duplicates, the first entry wins.
        if (sameDigest(digest, entry.digest) && !found)
            found = entry;
    }
    return found;
}

bool TokenList::holds(const Token& token) const
{
    // Names are not compared, so a token renamed in the file still holds.
    return std::any_of(entries.begin(), entries.end(),
                       [&token](const Token& entry) { return sameDigest(entry.digest, token.digest); });
}
