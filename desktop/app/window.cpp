#include "app/window.hpp"

#include <QCloseEvent>
#include <QDesktopServices>
#include <QMetaObject>
#include <QUrl>
#include <string>
#include <thread>

#include "core/navigation.hpp"
#include "core/supervisor.hpp"

namespace quorlane::desktop {

QWebEngineScript PageScript(const QString& name, const QString& source,
                            QWebEngineScript::InjectionPoint at) {
  QWebEngineScript s;
  s.setName(name);
  s.setSourceCode(source);
  s.setInjectionPoint(at);
  s.setWorldId(QWebEngineScript::MainWorld);
  s.setRunsOnSubFrames(false);
  return s;
}

ShellPage::ShellPage(QWebEngineProfile* profile, Log& log, QObject* parent)
    : QWebEnginePage(profile, parent), log_(log) {}

bool ShellPage::acceptNavigationRequest(const QUrl& url, NavigationType, bool) {
  const std::string text = url.toString(QUrl::FullyEncoded).toStdString();
  switch (DecideNavigation(url.scheme().toStdString(), url.host().toStdString(), text, log_)) {
    case Navigation::Allow:
      return true;
    case Navigation::OpenExternally:
      QDesktopServices::openUrl(url);
      return false;
    case Navigation::Cancel:
      return false;
  }
  return false;
}

QWebEnginePage* ShellPage::createWindow(WebWindowType) {
  return nullptr;
}

ShellBridge::ShellBridge(QWebEnginePage* page, SidecarSlot& slot, Getenv env, uint16_t daemonPort,
                         QObject* parent)
    : QObject(parent), page_(page), slot_(slot), env_(std::move(env)), daemonPort_(daemonPort) {}

bool ShellBridge::pageMayAsk() const {
  const QUrl url = page_->url();
  const std::string scheme = url.scheme().toStdString();
  const std::string host = url.host().toStdString();
  return BridgeAllowed({scheme, host, url.port()}, daemonPort_);
}

void ShellBridge::open(const QString& text) {
  if (!pageMayAsk()) return;
  const QUrl url(text);
  if (!url.isValid() || !OpenableScheme(url.scheme().toStdString())) return;
  QDesktopServices::openUrl(url);
}

void ShellBridge::invoke(const QString& name, int id) {
  if (!pageMayAsk()) return;
  if (name != QStringLiteral("health_status")) {
    emit answered(id, false, QStringLiteral("unknown command: ") + name);
    return;
  }
  // The slot may be held by a kill and reap; the GUI thread does not wait.
  // The bridge lives as long as the process.
  std::thread([this, id] {
    const QString json = QString::fromStdString(HealthStatusJson(slot_, SidecarPort(env_)));
    QMetaObject::invokeMethod(
        this, [this, id, json] { emit answered(id, true, json); }, Qt::QueuedConnection);
  }).detach();
}

ShellWindow::ShellWindow(std::function<void()> onClose) : onClose_(std::move(onClose)) {}

void ShellWindow::closeEvent(QCloseEvent* event) {
  event->ignore();
  if (onClose_) {
    onClose_();
    return;
  }
  hide();
}

}  // namespace quorlane::desktop
