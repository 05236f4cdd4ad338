#include "program/updater/updater.h"
#include "program/utils/clock.h"
#include "program/utils/log.h"

namespace pelmoradin {
namespace {

void checkOnce() {
  Result<int64_t> installed = currentVersion();
  if (installed.err) {
    Log({"Problema ao tentar detectar versão local:", installed.err.text});
    return;
  }
  // An unreachable server or an unreadable manifest is not worth a line:
  // the next cycle asks again. A manifest refused for its size is: it will
  // be refused again every cycle until its publisher hears of it.
  Result<newVersion> published = checkNewVersion(installed.value());
  if (published.err) {
    if (published.err.text == kErrManifestItems) {
      Log("Manifesto de versão recusado: mais de " + std::to_string(kManifestMaxItems) + " itens");
    } else if (published.err.text == kErrManifestBytes) {
      Log("Manifesto de versão recusado: mais de " + std::to_string(kManifestMaxBytes) + " bytes");
    }
    return;
  }
  // Only a higher number updates: never a downgrade.
  if (installed.value() >= published.value().Version) {
    Log("O programa está atualizado.");
    return;
  }

  std::lock_guard<std::mutex> run(updateRunLock);
  updateRunning.store(true);
  std::shared_ptr<platform::Command> child = cmdJavaApplication.load();
  if (child) stopJavaApplication(*child);
  runUpdate(published.value());
  updateRunning.store(false);
}

}  // namespace

bool stopJavaApplication(platform::Command& child) {
  // A command whose process was never created has nothing to stop.
  if (!child.started.load()) return true;
  Log(OutcomeText(platform::Terminate(child)));
  // Termination is only requested; the run starts once the child is gone
  // (its files released), or after the bound, when the run's own errors
  // report whatever it still holds.
  return clock::PollUntil([&] { return platform::HasEnded(child); }, clock::kChildEndWait);
}

void CheckUpdate() {
  for (;;) {
    checkOnce();
    clock::Sleep(clock::kCheckInterval);
  }
}

}  // namespace pelmoradin
