#include "updater/updater.h"
#include "utils/clock.h"
#include "utils/log.h"

namespace pelmoradin {
namespace {

void checkOnce() {
  Result<int64_t> installed = currentVersion();
  if (installed.err) {
    Log({"Problema ao tentar detectar versão local:", installed.err.text});
    return;
  }
  // An unreachable server or an unreadable manifest is not worth a line:
  // the next cycle asks again.
  Result<newVersion> published = checkNewVersion(installed.value);
  if (published.err) return;
  // Only a higher number updates: never a downgrade.
  if (installed.value >= published.value.Version) {
    Log("O programa está atualizado.");
    return;
  }

  updateRunning.store(true);
  // The run starts at once; the supervisor's wait ends with the child.
  std::shared_ptr<platform::Command> child = cmdJavaApplication.load();
  if (child && child->started.load()) Log(OutcomeText(platform::Terminate(*child)));
  runUpdate(published.value);
  updateRunning.store(false);
}

}  // namespace

void CheckUpdate() {
  for (;;) {
    checkOnce();
    clock::Sleep(clock::kCheckInterval);
  }
}

}  // namespace pelmoradin
