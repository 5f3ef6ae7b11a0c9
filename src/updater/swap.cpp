// The swap script: its text and its detached start.
#include <format>

#include "updater/parts.h"
#include "util/launch.h"

namespace velto::updater {
namespace fs = std::filesystem;

namespace {

// The script's body; the values are set above it. Every line of its own goes to the log
// (standard output and error), with each command traced.
constexpr std::string_view kScriptBody = R"SCRIPT(
log() { echo "$(date): $*"; }

# The log always has the alert; the desktop shows it when a notifier is installed.
alert() {
  log "alert: $1"
  if command -v zenity >/dev/null 2>&1; then
    zenity --error --title='Velto Update Failed' --text="$1" </dev/null >/dev/null 2>&1 9<&- &
  elif command -v notify-send >/dev/null 2>&1; then
    notify-send --urgency=critical 'Velto Update Failed' "$1" </dev/null >/dev/null 2>&1 9<&-
  fi
}

# A process is alive until it has exited; a zombie waiting for its parent has exited.
alive() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  stat=${stat##*) }
  [ "${stat:0:1}" != Z ]
}

# Starts an app directory's bin/velto detached: a session of its own, no terminal, started in
# "/", with this script's environment and without the staging lock.
launch() {
  ( cd / && exec setsid "$1/bin/velto" ) </dev/null >/dev/null 2>&1 9<&- &
  LAUNCHED=$!
}

# The launched program has started when it still runs after the grace period, or when it has
# already exited successfully (it handed over to a running Velto).
launched_ok() {
  local waited=0
  while [ "$waited" -lt $((LAUNCH_GRACE * 2)) ]; do
    if ! alive "$LAUNCHED"; then
      wait "$LAUNCHED"
      return $?
    fi
    sleep 0.5
    waited=$((waited + 1))
  done
  return 0
}

log "Update swap script started"

ELAPSED=0
while alive "$OLD_PID"; do
  if [ "$ELAPSED" -ge $((TIMEOUT * 2)) ]; then
    log "Timeout waiting for app to exit"
    alert 'The application did not exit in time. Please quit Velto and try updating again.'
    exit 1
  fi
  sleep 0.5
  ELAPSED=$((ELAPSED + 1))
done
log "App has exited, starting swap"

rm -rf "$BACKUP_APP"
if ! mv -T "$CURRENT_APP" "$BACKUP_APP"; then
  log "Failed to backup current app"
  alert 'Could not move the current application for backup. Please try updating again.'
  exit 1
fi
if ! mv -T "$NEW_APP" "$CURRENT_APP"; then
  log "Failed to move new app, rolling back from backup"
  rm -rf "$CURRENT_APP"
  mv -T "$BACKUP_APP" "$CURRENT_APP"
  alert 'Could not install the new version. The previous version has been restored.'
  exit 1
fi

log "Swap complete, launching new app"
launch "$CURRENT_APP"
if ! launched_ok; then
  log "Failed to launch new app, rolling back"
  rm -rf "$CURRENT_APP"
  mv -T "$BACKUP_APP" "$CURRENT_APP"
  launch "$CURRENT_APP"
  alert 'The new version failed to launch. The previous version has been restored.'
  exit 1
fi

log "Update successful, cleaning up"
rm -rf "$BACKUP_APP"
rm -rf "$STAGING"
)SCRIPT";

}  // namespace

// Wraps the text in single quotes so bash reads it as one literal word with no expansion. Each
// embedded single quote becomes '\'' (close the quote, add an escaped quote, reopen), so it's
// turns into 'it'\''s'. Empty text gives ''.
std::string ShellQuote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

// Builds the whole script in this order: shebang, header, tracing, one assignment per plan field,
// then kScriptBody. The body only reads OLD_PID, CURRENT_APP, NEW_APP, BACKUP_APP, STAGING,
// TIMEOUT and LAUNCH_GRACE, so those assignments must come before it.
std::string SwapScript(const SwapPlan& plan) {
  std::string script = "#!/bin/bash\n";
  script += "# Velto's update swap: once Velto has exited, its app directory is moved to the backup,\n";
  script += "# the new one moved in and started; on failure the previous one is restored.\n";
  // Traces every command to standard error, which goes into the log together with the script's own
  // log lines.
  script += "set -x\n";
  // Every value is quoted, numbers included, so a path with spaces, quotes or $ still stays one
  // literal assignment.
  auto set = [&](std::string_view name, std::string_view value) {
    script += std::format("{}={}\n", name, ShellQuote(value));
  };
  set("OLD_PID", std::to_string(plan.wait_pid));
  set("CURRENT_APP", plan.current_app.string());
  set("NEW_APP", plan.new_app.string());
  set("BACKUP_APP", plan.backup_app.string());
  set("STAGING", plan.staging.string());
  set("TIMEOUT", std::to_string(plan.exit_timeout_seconds));
  set("LAUNCH_GRACE", std::to_string(plan.launch_grace_seconds));
  // Appended last, because the body reads the variables assigned above it.
  script += kScriptBody;
  return script;
}

// Runs the written script detached under bash, with its output going to log_fd. The lock
// descriptor appears in the script as descriptor 9, which the body closes (9<&-) for the programs
// it launches, so they do not hold the staging lock.
Status StartSwapScript(const fs::path& script, int log_fd, int lock_fd) {
  DetachedOptions options;
  options.output_fd = log_fd;
  options.pass = {{lock_fd, 9}};
  // The script starts in "/", so its working directory is none of the app, backup or staging
  // directories it moves and removes.
  options.cwd = "/";
  return StartDetached({"/bin/bash", script.string()}, options);
}

}  // namespace velto::updater
