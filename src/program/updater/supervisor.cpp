#include "program/getenv/getenv.h"
#include "program/updater/updater.h"
#include "program/utils/clock.h"
#include "program/utils/log.h"
#include "core/path.h"
#include "program/utils/utils.h"

namespace pelmoradin {
namespace {
// Launches are counted 0 to 30; the round after the 31st launch ends.
constexpr int64_t kLaunchLimit = 30;
}  // namespace

void RunJavaApplication(int64_t attempts) {
  for (;; ++attempts) {
    if (attempts > kLaunchLimit) {
      // Not while an update run deletes and extracts: the lock is held for
      // the whole run and never given back, so none starts afterwards.
      updateRunLock.lock();
      platform::Exit(1);
    }

    clock::Sleep(clock::kLaunchPause);
    while (updateRunning.load()) clock::Sleep(clock::kLaunchPause);

    // Asked afresh every round: a runtime installed or a home directory
    // changed meanwhile is picked up without a restart.
    const std::string java = path::Join({JavaHome(), "bin", "java.exe"});
    const std::string jar = path::Join({BaseDir(), "quenvalira.services.jar"});
    std::shared_ptr<platform::Command> cmd = Cmd(java, {"-jar", jar});
    cmdJavaApplication.store(cmd);

    if (Error err = platform::Start(*cmd)) {
      Log({"Erro ao iniciar aplicação Java:", EscapeOutside(err.text)});
      continue;
    }
    Log({"Aplicação Java inicializada. PID: ", std::to_string(cmd->pid.load())});
    const Error ended = platform::Wait(*cmd);
    Print("A aplicação Java finalizou: " + EscapeOutside(OutcomeText(ended)) + "\n");
  }
}

}  // namespace pelmoradin
