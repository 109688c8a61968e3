#include "app/run.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QCoreApplication>
#include <QFile>
#include <QGuiApplication>
#include <QIcon>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QSocketNotifier>
#include <QSystemTrayIcon>
#include <QUrl>
#include <QWebChannel>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "app/notifier.hpp"
#include "app/qt_ui.hpp"
#include "app/scheme.hpp"
#include "app/window.hpp"
#include "core/daemon_http.hpp"
#include "core/navigation.hpp"
#include "core/notifications.hpp"
#include "core/shell_log.hpp"
#include "core/shell_page.hpp"
#include "core/sidecar_env.hpp"
#include "core/sidecar_procs.hpp"
#include "core/supervisor.hpp"
#include "core/tray_icon.hpp"
#include "core/tray_menu.hpp"
#include "core/tray_poller.hpp"

namespace quorlane::desktop {
namespace {

constexpr int kBuildFailed = 101;

class CvSleeper : public Sleeper {
 public:
  bool Sleep(std::chrono::milliseconds d, std::stop_token stop) override {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    cv.wait_for(lock, stop, d, [] { return false; });
    return !stop.stop_requested();
  }
};

ShellLog* gLog = nullptr;
// Until the application object exists a fatal Qt message (no display) ends
// the program with our own message rather than Qt's abort.
std::atomic<bool> gAppBuilt{false};

[[noreturn]] void buildFailed(std::string_view why) {
  if (gLog) gLog->Flush();
  // One line, so that it is the last one on standard error.
  std::string line;
  for (char c : why) {
    if (c != '\n')
      line += c;
    else if (!line.empty() && line.back() != ' ')
      line += ' ';
  }
  while (!line.empty() && line.back() == ' ') line.pop_back();
  std::fprintf(stderr, "error building quorlane desktop app: %s\n", line.c_str());
  std::fflush(stderr);
  std::_Exit(kBuildFailed);
}

Level levelOf(QtMsgType type) {
  switch (type) {
    case QtDebugMsg:
      return Level::Debug;
    case QtInfoMsg:
      return Level::Info;
    case QtWarningMsg:
      return Level::Warn;
    case QtCriticalMsg:
    case QtFatalMsg:
      return Level::Error;
  }
  return Level::Info;
}

void onQtMessage(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  const std::string text = message.toStdString();
  if (gLog) gLog->Write(levelOf(type), context.category ? context.category : "default", text);
  if (type == QtFatalMsg && !gAppBuilt) buildFailed(text);
}

// SIGTERM and SIGINT take Quit's path: a logout or a kill must not orphan
// the daemon child.
int gSignalPipe[2] = {-1, -1};

void onSignal(int) {
  const char byte = 1;
  [[maybe_unused]] ssize_t n = ::write(gSignalPipe[1], &byte, 1);
}

bool watchSignals() {
  if (::pipe2(gSignalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  struct sigaction sa = {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  return ::sigaction(SIGTERM, &sa, nullptr) == 0 && ::sigaction(SIGINT, &sa, nullptr) == 0;
}

QWebEngineScript documentScript(const QString& name, const QString& source) {
  return PageScript(name, source, QWebEngineScript::DocumentCreation);
}

std::string channelClient() {
  QFile f(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
  if (!f.open(QIODevice::ReadOnly)) return {};
  return f.readAll().toStdString();
}

// Everything the running shell shares with its worker threads; made once and
// never destroyed (the process ends with _Exit while workers still run).
struct Shell {
  Getenv env = ProcessEnv();
  std::unique_ptr<ShellLog> log;
  CvSleeper sleeper;
  SidecarSlot slot;
  TrayState trayState;
  Notifier notifier;
  std::unique_ptr<DaemonHttp> http = LoopbackDaemonHttp();
  std::unique_ptr<System> sys = LinuxSystem();
  std::unique_ptr<QtUi> ui;
  std::unique_ptr<SupervisorContext> supervisor;
};

void quit(Shell& shell) {
  std::thread([&shell] { KillSidecar(shell.slot, *shell.log, shell.sleeper); }).detach();
  QCoreApplication::exit(0);
}

void onMenuItem(Shell& shell, std::string_view id) {
  switch (ActionForMenuItem(id)) {
    case MenuAction::ToggleCaffeinate: {
      const uint16_t port = SidecarPort(shell.env);
      std::thread([&shell, port] {
        ToggleCaffeinate(*shell.http, *shell.ui, shell.trayState, *shell.log, port);
      }).detach();
      break;
    }
    case MenuAction::ShowWindow:
      shell.ui->ShowMainWindow(true);
      break;
    case MenuAction::Quit:
      quit(shell);
      break;
    case MenuAction::None:
      break;
  }
}

ShellWindow* makeWindow(Shell& shell, bool hasTray, uint16_t port) {
  auto* window = new ShellWindow(hasTray ? std::function<void()>() : [&shell] { quit(shell); });
  auto* profile = new QWebEngineProfile(window);  // off the record: nothing on disk
  profile->installUrlSchemeHandler(QByteArray(kShellScheme.data(), kShellScheme.size()),
                                   new ShellSchemeHandler(profile));
  auto* page = new ShellPage(profile, *shell.log, window);
  page->scripts().insert(
      documentScript(QStringLiteral("quorlane-port"), QString::fromStdString(PortScript(port))));
  page->scripts().insert(documentScript(QStringLiteral("quorlane-bridge"),
                                        QString::fromStdString(BridgeScript(channelClient()))));
  page->scripts().insert(
      documentScript(QStringLiteral("quorlane-blank-links"),
                     QString::fromUtf8(BlankLinkScript().data(),
                                       static_cast<qsizetype>(BlankLinkScript().size()))));
  auto* channel = new QWebChannel(page);
  channel->registerObject(QString::fromUtf8(kBridgeObject.data(), kBridgeObject.size()),
                          new ShellBridge(page, shell.slot, shell.env, port, page));
  page->setWebChannel(channel);
  window->setPage(page);

  window->setWindowTitle(QStringLiteral("Quorlane"));
  window->resize(960, 700);
  window->setMinimumSize(720, 500);
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    QRect frame = window->frameGeometry();
    frame.moveCenter(screen->availableGeometry().center());
    window->move(frame.topLeft());
  }
  window->load(QUrl(QStringLiteral("quorlane://localhost/index.html")));
  window->show();
  return window;
}

void setupApp(Shell& shell) {
  // Without a tray nothing could bring a hidden window back or quit.
  const bool hasTray = QSystemTrayIcon::isSystemTrayAvailable();
  auto* tray = new QSystemTrayIcon();
  shell.ui = std::make_unique<QtUi>(nullptr, tray, shell.notifier,
                                    [&shell](std::string_view id) { onMenuItem(shell, id); });
  shell.ui->SetTrayMenu(FirstMenu());
  shell.ui->SetTrayIcon(GenerateTrayIcon(4, false));
  shell.ui->SetTrayTooltip("Quorlane");
  QObject::connect(tray, &QSystemTrayIcon::activated,
                   [&shell](QSystemTrayIcon::ActivationReason r) {
                     if (r == QSystemTrayIcon::Trigger) shell.ui->ShowMainWindow(true);
                   });
  tray->show();
  if (!hasTray) shell.log->Warn("[tray] no system tray available; closing the window quits");

  shell.ui->AttachWindow(makeWindow(shell, hasTray, SidecarPort(shell.env)));

  // One reading of the port for the supervisor and the listener alike.
  const uint16_t port = SidecarPort(shell.env);
  shell.supervisor = std::make_unique<SupervisorContext>(SupervisorContext{
      *shell.ui, *shell.log, *shell.sys, *shell.http, shell.sleeper, shell.trayState, shell.env,
      QCoreApplication::applicationDirPath().toStdString(), QUORLANE_BUILD_TREE_DAEMON});
  std::thread([&shell, port] {
    SuperviseSidecar(*shell.supervisor, shell.slot, port, [&shell, port] {
      std::thread([&shell, port] {
        RunTrayPoller(*shell.http, *shell.ui, shell.trayState, shell.sleeper, port);
      }).detach();
    });
  }).detach();
  std::thread([&shell] { OnNotificationAuthResult(*shell.log, shell.notifier.Probe()); }).detach();
  std::thread([&shell, port] {
    RunNotificationListener(*shell.http, *shell.ui, *shell.log, shell.sleeper, port);
  }).detach();
}

}  // namespace

int Run() {
  auto& shell = *new Shell();
  auto log = ShellLog::Open(shell.env);
  if (!log) buildFailed(log.error().what());
  shell.log = std::move(*log);
  gLog = shell.log.get();
  qInstallMessageHandler(onQtMessage);

  RegisterShellScheme();
  QCoreApplication::setApplicationName(QStringLiteral("Quorlane"));
  QCoreApplication::setApplicationVersion(QStringLiteral("0.1.16"));
  QGuiApplication::setDesktopFileName(QStringLiteral("com.quorlane.desktop"));
  // Command-line arguments are not read, not even Qt's own.
  static int argc = 1;
  static char arg0[] = "quorlane-desktop";
  static char* argv[] = {arg0, nullptr};
  auto* app = new QApplication(argc, argv);
  gAppBuilt = true;
  QApplication::setQuitOnLastWindowClosed(false);
  const WindowIcon icon = GenerateWindowIcon();
  QApplication::setWindowIcon(QIcon(QPixmap::fromImage(
      QImage(icon.data(), kWindowIconSize, kWindowIconSize, QImage::Format_RGBA8888))));

  if (watchSignals()) {
    auto* notifier = new QSocketNotifier(gSignalPipe[0], QSocketNotifier::Read, app);
    QObject::connect(notifier, &QSocketNotifier::activated, [&shell] {
      char buf[16];
      while (::read(gSignalPipe[0], buf, sizeof buf) > 0) {
      }
      quit(shell);
    });
  }

  setupApp(shell);
  const int status = app->exec();
  KillSidecarOnExit(shell.slot, *shell.log, shell.sleeper);
  shell.log->Flush();
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace quorlane::desktop
