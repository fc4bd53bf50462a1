#include "security/accesspolicy.h"

#include <QDebug>
#include <QNetworkRequest>
#include <QUrl>
#include <QUrlQuery>

AccessPolicy::AccessPolicy(const QString& tokensFile, const QStringList& allowedOrigins, QObject* parent)
    : QObject(parent), tokensFile(tokensFile)
{
    for (const QString& origin : allowedOrigins)
        origins.append(normalizedOrigin(origin));
}

bool AccessPolicy::loadTokens(QString* error)
{
    return tokens.load(tokensFile, error);
}

void AccessPolicy::reloadTokens()
{
    QString error;
    if (!loadTokens(&error)) {
        qWarning().noquote() << QStringLiteral("TOVIRA_TOKENS_FILE: %1; keeping the tokens read before").arg(error);
        return;
    }
    qInfo().noquote() << QStringLiteral("Read %1 tokens from %2").arg(tokens.size()).arg(tokensFile);
    emit tokensReloaded();
}

bool AccessPolicy::allowsOrigin(const QString& origin) const
{
    if (origins.isEmpty() || origin.isEmpty())
        return true;
    const QString normalized = normalizedOrigin(origin);
    // Text that is no origin normalizes to an empty string, and so would a bad list entry; the
    // first test keeps the two from matching.
    return !normalized.isEmpty() && origins.contains(normalized);
}

std::optional<TokenList::Token> AccessPolicy::admit(const QNetworkRequest& request) const
{
    if (!requiresToken())
        return TokenList::Token();
    const QByteArray authorization = request.rawHeader("Authorization").trimmed();
    static const QByteArray bearer("bearer ");
    if (authorization.size() > bearer.size() && authorization.left(bearer.size()).toLower() == bearer)
        return tokens.match(authorization.mid(bearer.size()).trimmed());
    const QString fromQuery = QUrlQuery(request.url()).queryItemValue(QStringLiteral("token"), QUrl::FullyDecoded);
    if (fromQuery.isEmpty())
        return std::nullopt;
    return tokens.match(fromQuery.toUtf8());
}

bool AccessPolicy::keepsAdmitting(const TokenList::Token& token) const
{
    return !requiresToken() || tokens.holds(token);
}

QString AccessPolicy::normalizedOrigin(const QString& text)
{
    const QUrl url(text.trimmed(), QUrl::StrictMode);
    if (!url.isValid() || url.scheme().isEmpty() || url.host().isEmpty() || !url.userInfo().isEmpty()
        || !(url.path().isEmpty() || url.path() == QLatin1String("/")) || url.hasQuery() || url.hasFragment())
        return QString();
    const QString scheme = url.scheme().toLower();
    const QString host = url.host().toLower();
    // QUrl gives an IPv6 host without its brackets, so they are put back before a port can follow.
    QString origin = scheme + QStringLiteral("://") + (host.contains(QLatin1Char(':')) ? '[' + host + ']' : host);
    const int defaultPort = scheme == QLatin1String("https") ? 443 : scheme == QLatin1String("http") ? 80 : -1;
    if (url.port() != -1 && url.port() != defaultPort)
        origin += ':' + QString::number(url.port());
    return origin;
}
