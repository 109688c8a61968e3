#pragma once

// The shell's Ui over Qt: every call is carried out on the GUI thread, at
// once when made there, else queued there and waited for.

#include <QObject>
#include <QSystemTrayIcon>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/shell.hpp"

class QMenu;

namespace quorlane::desktop {

class Notifier;
class ShellWindow;

class QtUi : public QObject, public Ui {
  Q_OBJECT

 public:
  // onMenuItem gets the id of every clicked menu item.
  QtUi(ShellWindow* window, QSystemTrayIcon* tray, Notifier& notifier,
       std::function<void(std::string_view id)> onMenuItem);

  // The window is made after the tray; calls before it see none.
  void AttachWindow(ShellWindow* window) { window_ = window; }

  bool HasMainWindow() override;
  bool RunScript(const std::string& script) override;
  void ShowMainWindow(bool focus) override;
  void SetPageNotice(const std::string& script) override;
  void Notify(const std::string& title, const std::string& body) override;
  bool HasTray() override;
  bool SetTrayMenu(const std::vector<MenuItem>& items) override;
  void SetTrayTooltip(const std::string& text) override;
  void SetTrayIcon(const TrayIcon& icon) override;
  void RequestExit(int status) override;

 private:
  template <class F>
  auto onGui(F&& f);

  ShellWindow* window_;
  QSystemTrayIcon* tray_;
  QMenu* menu_ = nullptr;
  Notifier& notifier_;
  std::function<void(std::string_view)> onMenuItem_;
};

}  // namespace quorlane::desktop
