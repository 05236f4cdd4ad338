#include "program/getenv/getenv.h"
#include "program/updater/updater.h"
#include "program/utils/clock.h"
#include "program/utils/faultstep.h"
#include "program/utils/log.h"
#include "core/path.h"
#include "program/utils/command.h"

namespace pelmoradin {
namespace {
// Launches are counted 0 to 30; the round after the 31st launch ends.
constexpr int64_t kLaunchLimit = 30;

// The run lock, once no update run is in progress, taken in 10-second
// polls. Held, it keeps a run from beginning until the launch is over: a
// run that began between the look at `updateRunning` and the start would
// find no child, or the previous one, already ended, to stop, and would
// replace the files of an application that is just starting.
std::unique_lock<std::mutex> waitForNoUpdateRun() {
  for (;;) {
    std::unique_lock<std::mutex> run(updateRunLock, std::try_to_lock);
    if (run.owns_lock() && !updateRunning.load()) return run;
    if (run.owns_lock()) run.unlock();  // not while the poll sleeps
    clock::Sleep(clock::kLaunchPause);
  }
}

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
    std::shared_ptr<platform::Command> cmd;
    {
      const std::unique_lock<std::mutex> run = waitForNoUpdateRun();
      PauseStep("launch", [] { return updateRunning.load(); });
      // Asked afresh every round: a runtime installed or a home directory
      // changed meanwhile is picked up without a restart.
      const std::string java = path::Join({JavaHome(), "bin", "java.exe"});
      const std::string jar = path::Join({BaseDir(), "quenvalira.services.jar"});
      cmd = Cmd(java, {"-jar", jar});
      cmdJavaApplication.store(cmd);

      if (Error err = platform::Start(*cmd)) {
        Log({"Erro ao iniciar aplicação Java:", EscapeOutside(err.text)});
        continue;
      }
      Log({"Aplicação Java inicializada. PID: ", std::to_string(cmd->pid.load())});
    }
    // The lock is given back before the wait: a run may now stop the child.
    const Error ended = platform::Wait(*cmd);
    Print("A aplicação Java finalizou: " + EscapeOutside(OutcomeText(ended)) + "\n");
  }
}

}  // namespace pelmoradin
