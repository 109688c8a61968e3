#pragma once

// The main window: one web view over the shell's page, which keeps to the
// navigation filter and offers the page its bridge.

#include <QObject>
#include <QString>
#include <QWebEnginePage>
#include <QWebEngineScript>
#include <QWebEngineView>
#include <cstdint>
#include <functional>

#include "core/shell.hpp"
#include "core/sidecar_env.hpp"

namespace quorlane::desktop {

// A script of the main world's top frame, run at `at` on every load.
QWebEngineScript PageScript(const QString& name, const QString& source,
                            QWebEngineScript::InjectionPoint at);

class ShellPage : public QWebEnginePage {
  Q_OBJECT

 public:
  ShellPage(QWebEngineProfile* profile, Log& log, QObject* parent);

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override;
  QWebEnginePage* createWindow(WebWindowType type) override;

 private:
  Log& log_;
};

// What the page reaches as window.__QUORLANE_SHELL__; answers only while
// the page is at one of the addresses BridgeAllowed admits.
class ShellBridge : public QObject {
  Q_OBJECT

 public:
  ShellBridge(QWebEnginePage* page, SidecarSlot& slot, Getenv env, uint16_t daemonPort,
              QObject* parent);

  Q_INVOKABLE void open(const QString& url);
  // Answers through answered(id, ...): health_status's JSON, or a refusal.
  Q_INVOKABLE void invoke(const QString& name, int id);

 signals:
  void answered(int id, bool ok, const QString& value);

 private:
  bool pageMayAsk() const;

  QWebEnginePage* page_;
  SidecarSlot& slot_;
  Getenv env_;
  uint16_t daemonPort_;
};

class ShellWindow : public QWebEngineView {
  Q_OBJECT

 public:
  // onClose runs instead of hiding when set (no tray to bring it back).
  explicit ShellWindow(std::function<void()> onClose);

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  std::function<void()> onClose_;
};

}  // namespace quorlane::desktop
