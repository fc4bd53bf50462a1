#pragma once

#include "security/tokenlist.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <optional>

class QNetworkRequest;

// Who may use the server: clients that present one of the tokens of a file (when a file is
// named), from browser pages of the listed origins (when origins are listed).
class AccessPolicy : public QObject
{
    Q_OBJECT
public:
    // An empty path asks for no token, an empty list allows every origin.
    AccessPolicy(const QString& tokensFile, const QStringList& allowedOrigins, QObject* parent = nullptr);

    bool requiresToken() const { return !tokensFile.isEmpty(); }
    bool checksOrigins() const { return !origins.isEmpty(); }

    // Reads the tokens file; false, keeping the tokens held so far, with `error` saying why.
    bool loadTokens(QString* error);

    // A handshake without an Origin comes from a program, not from a page, and passes.
    bool allowsOrigin(const QString& origin) const;
    // The client's token ("Authorization: Bearer TOKEN", or token=TOKEN in the query for
    // browsers, which cannot set headers), an empty one when no token is required; nothing
    // when a token is required and none of the tokens was presented.
    std::optional<TokenList::Token> admit(const QNetworkRequest& request) const;
    // Whether a client admitted with `token` may stay, with the tokens held now.
    bool keepsAdmitting(const TokenList::Token& token) const;

    // "scheme://host[:port]" in lower case without the scheme's default port, as browsers
    // send it; empty when the text is no such origin.
    static QString normalizedOrigin(const QString& text);

public slots:
    // For SIGHUP: the file again; on failure the tokens held so far stay.
    void reloadTokens();

signals:
    // The file was read again: clients whose token it no longer holds are to go.
    void tokensReloaded();

private:
    QString tokensFile;
    QStringList origins; // normalized
    TokenList tokens;
};
