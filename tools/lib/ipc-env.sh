# Sourced by tools/ipc and tools/events: reads the running program's address
# and token from its ipc.json into $ipc_url and $ipc_token.
data_home=${XDG_DATA_HOME:-$HOME/.local/share}
ipc_info="$data_home/ai.vindrel.quorvel/ipc.json"
if [ ! -r "$ipc_info" ]; then
  echo "$(basename "$0"): $ipc_info not found (is the program running?)" >&2
  exit 2
fi
ipc_url=$(sed -n 's/.*"url":"\([^"]*\)".*/\1/p' "$ipc_info")
ipc_token=$(sed -n 's/.*"token":"\([^"]*\)".*/\1/p' "$ipc_info")
if [ -z "$ipc_url" ] || [ -z "$ipc_token" ]; then
  echo "$(basename "$0"): $ipc_info holds no url and token" >&2
  exit 2
fi
# The token reaches curl on its standard input, never on a command line that
# other users could read.
auth_header() { printf 'Authorization: Bearer %s\n' "$ipc_token"; }
