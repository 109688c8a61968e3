#include "app/scheme.hpp"

#include <QBuffer>
#include <QByteArray>
#include <QUrl>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>
#include <string>

#include "core/navigation.hpp"
#include "core/shell_page.hpp"
#include "web/web.hpp"

namespace quorlane::desktop {

void RegisterShellScheme() {
  QWebEngineUrlScheme scheme(QByteArray(kShellScheme.data(), kShellScheme.size()));
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  // CORS for the build's crossorigin module scripts. (Qt 6.4 has no flag
  // for fetch() of the scheme; the page fetches only from the daemon.)
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled);
  QWebEngineUrlScheme::registerScheme(scheme);
}

void ShellSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
  const QUrl url = job->requestUrl();
  const std::string path = url.path().toStdString();
  const web::File* file = nullptr;
  if (url.host() == QString::fromUtf8(kShellHost.data(), kShellHost.size()) &&
      path.starts_with('/')) {
    file = web::Find(std::string_view(path).substr(1));
  }
  if (!file) {
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    return;
  }
  std::string_view type = file->ContentType;
  const bool html = type.starts_with("text/html");
  // The web engine takes a bare media type.
  type = type.substr(0, type.find(';'));
  auto* body = new QBuffer(job);
  if (html) {
    std::string page = WithShellPolicy(file->Data);
    body->setData(page.data(), static_cast<qsizetype>(page.size()));
  } else {
    // The embedded bytes live as long as the program.
    body->setData(
        QByteArray::fromRawData(file->Data.data(), static_cast<qsizetype>(file->Data.size())));
  }
  body->open(QIODevice::ReadOnly);
  job->reply(QByteArray(type.data(), static_cast<qsizetype>(type.size())), body);
}

}  // namespace quorlane::desktop
