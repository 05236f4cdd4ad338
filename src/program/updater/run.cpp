#include "program/getenv/getenv.h"
#include "core/report.h"
#include "program/updater/updater.h"
#include "program/utils/faultstep.h"
#include "program/utils/log.h"
#include "core/path.h"
#include "program/utils/command.h"

namespace pelmoradin {
namespace {

// The report of a failed run; an earlier one is overwritten. Failing to
// write it changes nothing else, so that failure is ignored.
void writeFailureReport(const std::vector<std::string>& failures) {
  const std::string report = EncodeFailureReport(failures);
  Result<platform::File> f =
      platform::Create(path::Join({BaseDir(), "FAILURES_UPDATER.json"}), platform::kFileMode);
  if (f.err) return;
  Ignore(platform::Write(f.value(), report),
         "a report that cannot be written changes nothing else");
  Ignore(platform::Close(f.value()), "a report that cannot be written changes nothing else");
}

// Starts the launcher that takes over and ends this one. The installed
// launcher hands its own name to the hand-over copy, which overwrites that
// file with itself; the hand-over copy starts the installed file, which its
// last update has just written. When the next launcher cannot start, this
// one keeps running: ending anyway would leave no launcher and no
// application until something outside starts one again.
void handOver() {
  std::shared_ptr<platform::Command> next =
      isHandOverCopy() ? Cmd(path::Join({BaseDir(), kInstalledLauncher}), {})
                       : Cmd(path::Join({BaseDir(), kHandOverLauncher}), {programName});
  FaultStep("handover");
  if (Error err = platform::Start(*next)) {
    Log({"Erro ao iniciar a nova versão da Pelmoradin:", EscapeOutside(err.text)});
    return;
  }
  platform::Exit(0);
}

}  // namespace

void runUpdate(const newVersion& manifest) {
  // A run cut short (killed, power lost) left its temporary files and maybe
  // a target moved aside; they are put right before anything else is done.
  RecoverInterruptedRun(manifest);
  std::vector<std::string> failures;
  bool launcherUpdated = false;
  std::string launcherHash;  // of the last launcher fetched, as the manifest gave it
  for (const itemToUpdate& item : manifest.Files) {
    Error err;
    if (item.Action == "update") {
      err = update(item);
    } else if (item.Action == "updateLauncher") {
      launcherUpdated = true;
      launcherHash = archDownload(item).Hash;
      err = downloadNewLauncher(item);
    } else if (item.Action == "remove") {
      err = remove(item);
    } else {
      continue;  // an action this launcher does not know
    }
    if (err) {
      failures.push_back(err.text);
      break;
    }
  }

  // With every item in place, the run is finished only once the new number
  // is recorded. A number that cannot be recorded makes the next check repeat
  // the whole run, so that is reported as a failure and never logged as a
  // success, and no hand-over follows (it would repeat on every check).
  //
  // The installed launcher hands over to the copy it fetched. The record of
  // that copy is on the disk before the version is, so a hand-over cut short
  // after VERSION names the new number is finished by the next start
  // (ResumeHandOver); without it, that start would run the old launcher as
  // up to date until the next launcher release.
  if (failures.empty() && launcherUpdated && !isHandOverCopy()) {
    if (Error err = RecordHandOver(manifest.Version, launcherHash)) failures.push_back(err.text);
  }
  if (failures.empty()) {
    FaultStep("version");
    if (Error err = setNewVersion(manifest)) {
      Log({"Falha ao registrar a nova versão:", EscapeOutside(err.text)});
      failures.push_back(err.text);
    }
  }
  if (!failures.empty()) {
    // VERSION keeps the old number, so the next check repeats every item.
    failures.push_back("Tempo final: " + LocalTimeText());
    writeFailureReport(failures);
    return;
  }
  Log("Atualização finalizada com sucesso.");
  if (!launcherUpdated) return;
  Log("Pelmoradin foi atualizada.");
  handOver();
}

}  // namespace pelmoradin
