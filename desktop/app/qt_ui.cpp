#include "app/qt_ui.hpp"

#include <QAction>
#include <QCoreApplication>
#include <QIcon>
#include <QImage>
#include <QMenu>
#include <QMetaObject>
#include <QPixmap>
#include <QThread>
#include <QWebEngineScriptCollection>
#include <type_traits>

#include "app/notifier.hpp"
#include "app/window.hpp"

namespace quorlane::desktop {

QtUi::QtUi(ShellWindow* window, QSystemTrayIcon* tray, Notifier& notifier,
           std::function<void(std::string_view id)> onMenuItem)
    : window_(window), tray_(tray), notifier_(notifier), onMenuItem_(std::move(onMenuItem)) {}

template <class F>
auto QtUi::onGui(F&& f) {
  using R = std::invoke_result_t<F>;
  if (QThread::currentThread() == thread()) return f();
  if constexpr (std::is_void_v<R>) {
    QMetaObject::invokeMethod(this, std::forward<F>(f), Qt::BlockingQueuedConnection);
  } else {
    R result{};
    QMetaObject::invokeMethod(
        this, [&] { result = f(); }, Qt::BlockingQueuedConnection);
    return result;
  }
}

bool QtUi::HasMainWindow() {
  return onGui([this] { return window_ != nullptr; });
}

bool QtUi::RunScript(const std::string& script) {
  return onGui([this, &script] {
    if (!window_) return false;
    window_->page()->runJavaScript(QString::fromStdString(script));
    return true;
  });
}

void QtUi::ShowMainWindow(bool focus) {
  onGui([this, focus] {
    if (!window_) return;
    if (window_->isMinimized()) {
      window_->showNormal();
    } else {
      window_->setAttribute(Qt::WA_ShowWithoutActivating, !focus);
      window_->show();
      window_->setAttribute(Qt::WA_ShowWithoutActivating, false);
    }
    if (focus) {
      window_->raise();
      window_->activateWindow();
    }
  });
}

void QtUi::SetPageNotice(const std::string& script) {
  onGui([this, &script] {
    if (!window_) return;
    static const QString kName = QStringLiteral("quorlane-daemon-notice");
    QWebEngineScriptCollection& scripts = window_->page()->scripts();
    for (const QWebEngineScript& old : scripts.find(kName)) scripts.remove(old);
    const QString source = QString::fromStdString(script);
    // Kept for a reload, and run now for the page that is there.
    scripts.insert(PageScript(kName, source, QWebEngineScript::DocumentReady));
    window_->page()->runJavaScript(source);
  });
}

void QtUi::Notify(const std::string& title, const std::string& body) {
  onGui([this, &title, &body] { notifier_.Notify(title, body); });
}

bool QtUi::HasTray() {
  return onGui([this] { return tray_ != nullptr; });
}

bool QtUi::SetTrayMenu(const std::vector<MenuItem>& items) {
  return onGui([this, &items] {
    if (!tray_) return false;
    auto* menu = new QMenu();
    for (const auto& item : items) {
      if (item.Separator) {
        menu->addSeparator();
        continue;
      }
      // A Qt menu entry holds one line: further lines of an item become
      // disabled entries below it.
      const QStringList lines = QString::fromStdString(item.Text).split(QLatin1Char('\n'));
      QAction* action = menu->addAction(lines.front());
      action->setEnabled(item.Enabled);
      const std::string id = item.Id;
      connect(action, &QAction::triggered, this, [this, id] { onMenuItem_(id); });
      for (qsizetype i = 1; i < lines.size(); ++i) menu->addAction(lines[i])->setEnabled(false);
    }
    tray_->setContextMenu(menu);
    // A menu the user has open stays until it closes.
    if (menu_ && menu_->isVisible()) {
      connect(menu_, &QMenu::aboutToHide, menu_, &QObject::deleteLater);
    } else if (menu_) {
      menu_->deleteLater();
    }
    menu_ = menu;
    return true;
  });
}

void QtUi::SetTrayTooltip(const std::string& text) {
  onGui([this, &text] {
    if (tray_) tray_->setToolTip(QString::fromStdString(text));
  });
}

void QtUi::SetTrayIcon(const TrayIcon& icon) {
  onGui([this, &icon] {
    if (!tray_) return;
    const QImage image(icon.data(), kTrayIconSize, kTrayIconSize, kTrayIconSize * 4,
                       QImage::Format_RGBA8888);
    // copy(): the image above only borrows the caller's pixels.
    tray_->setIcon(QIcon(QPixmap::fromImage(image.copy())));
  });
}

void QtUi::RequestExit(int status) {
  onGui([status] { QCoreApplication::exit(status); });
}

}  // namespace quorlane::desktop
