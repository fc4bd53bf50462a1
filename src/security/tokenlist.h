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
    // A token of the list: the name given to it (may be empty) and its digest, which tells it
    // from the others.
    struct Token
    {
        QString name;
        QByteArray digest;
    };

    // Replaces the list with the file's tokens. False, with the list unchanged, when the file
    // cannot be read, a line has more than two words, or it holds no token; `error` says why
    // without quoting any token.
    bool load(const QString& path, QString* error);

    // The token presented, when the list holds it.
    std::optional<Token> match(const QByteArray& presented) const;
    // Whether the list still holds a token that matched before.
    bool holds(const Token& token) const;

    int size() const { return entries.size(); }

private:
    QVector<Token> entries;
};
