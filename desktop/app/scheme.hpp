#pragma once

// The shell's own copy of the front end, served from memory under
// quorlane://localhost.

#include <QWebEngineUrlSchemeHandler>

namespace quorlane::desktop {

// Must run before the application object exists.
void RegisterShellScheme();

class ShellSchemeHandler : public QWebEngineUrlSchemeHandler {
  Q_OBJECT

 public:
  using QWebEngineUrlSchemeHandler::QWebEngineUrlSchemeHandler;
  void requestStarted(QWebEngineUrlRequestJob* job) override;
};

}  // namespace quorlane::desktop
