#pragma once

#include <QByteArray>
#include <QString>
#include <QVector>

#include <optional>

// The tokens that let a client in, read from a file of one token a line (optionally
// "NAME TOKEN"; blank lines and lines starting with '#' are skipped). Only digests are kept,
// and a presented token is compared with every one of them in constant time.
class TokenList
{
public:
    // Replaces the list with the file's tokens. False, with the list unchanged, when the file
    // cannot be read, a line has more than two words, or it holds no token; `error` says why
    // without quoting any token.
    bool load(const QString& path, QString* error);

    // The name given to the matching token (empty for a token without a name), or nothing.
    std::optional<QString> match(const QByteArray& presented) const;

    int size() const { return entries.size(); }

private:
    struct Entry
    {
        QString name;
        QByteArray digest;
    };
    QVector<Entry> entries;
};
