#include "app/notifier.hpp"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusReply>
#include <QStringList>
#include <QVariantMap>

#include "core/notifications.hpp"

namespace quorlane::desktop {
namespace {

constexpr auto kService = "org.freedesktop.Notifications";
constexpr auto kPath = "/org/freedesktop/Notifications";
constexpr auto kInterface = "org.freedesktop.Notifications";
constexpr int kProbeTimeoutMs = 5000;

QDBusMessage call(const char* method) {
  return QDBusMessage::createMethodCall(kService, kPath, kInterface, method);
}

}  // namespace

bool Notifier::Probe() {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return false;
  QDBusMessage info = bus.call(call("GetServerInformation"), QDBus::Block, kProbeTimeoutMs);
  if (info.type() != QDBusMessage::ReplyMessage) return false;
  QDBusReply<QStringList> caps = bus.call(call("GetCapabilities"), QDBus::Block, kProbeTimeoutMs);
  bodyMarkup_ = caps.isValid() && caps.value().contains(QStringLiteral("body-markup"));
  return true;
}

void Notifier::Notify(const std::string& title, const std::string& body) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return;
  // A server that reads markup would take "<" and "&" in a body as tags.
  const std::string text = bodyMarkup_ ? EscapeBodyMarkup(body) : body;
  QDBusMessage msg = call("Notify");
  QVariantMap hints;
  hints.insert(QStringLiteral("desktop-entry"), QStringLiteral("com.quorlane.desktop"));
  msg << QStringLiteral("Quorlane") << 0u << QString() << QString::fromStdString(title)
      << QString::fromStdString(text) << QStringList() << hints << -1;
  bus.send(msg);
}

}  // namespace quorlane::desktop
