#pragma once

// A hosts file of a test's own, seen by the processes the test starts in a mount namespace of
// their own (root only), so that a name resolves to the addresses the test chose, in the order
// the machine's resolver sorts them, whatever the machine's own /etc/hosts says.

#include <QByteArray>
#include <QFile>
#include <QProcess>
#include <QStringList>

class HostsFile
{
public:
    // `path` gets one line per address of `name`.
    HostsFile(const QString& path, const QString& name, const QStringList& addresses) : path(path), name(name)
    {
        QByteArray lines;
        for (const QString& address : addresses)
            lines += address.toLatin1() + ' ' + name.toLatin1() + '\n';
        QFile file(path);
        written = file.open(QIODevice::WriteOnly) && file.write(lines) == lines.size();
    }

    // `program` with `arguments`, as a process that sees this file as /etc/hosts.
    QStringList command(const QString& program, const QStringList& arguments = QStringList()) const
    {
        return QStringList{QStringLiteral("unshare"), QStringLiteral("--mount"), QStringLiteral("--"), QStringLiteral("sh"),
                           QStringLiteral("-c"), QStringLiteral("mount --bind \"$0\" /etc/hosts && exec \"$@\""), path, program}
               + arguments;
    }

    // The addresses of the name in the order a program under the file gets them; empty when
    // such a program cannot be run here (not root, no mount namespaces).
    QStringList resolved() const
    {
        if (!written)
            return {};
        QStringList addresses;
        QProcess process;
        const QStringList args = command(QStringLiteral("getent"), {QStringLiteral("ahosts"), name});
        process.start(args.first(), args.mid(1));
        if (!process.waitForFinished(30000) || process.exitCode() != 0)
            return {};
        for (const QByteArray& line : process.readAllStandardOutput().split('\n')) {
            const QString address = QString::fromLatin1(line.split(' ').first());
            if (!address.isEmpty() && !addresses.contains(address))
                addresses.append(address);
        }
        return addresses;
    }

private:
    QString path;
    QString name;
    bool written = false;
};
