# shellcheck shell=bash
# Placed beside the payload scripts by the fault-injection tests (it never
# ships): lib.sh sources it, and it replaces the checkpoints, which do
# nothing otherwise.
#   CHECKPOINT_RECORD  each checkpoint a run passes is appended as
#                      "<name> <pid of the script>"
#   CHECKPOINT_STOP    at this checkpoint the run waits until the test
#                      writes a line into the named pipe CHECKPOINT_PIPE
#   CHECKPOINT_FILL    at this checkpoint the file system of the folder
#                      CHECKPOINT_FILL_DIR is filled up to the last byte
checkpoint() {
    [ -n "${CHECKPOINT_RECORD-}" ] || return 0
    printf '%s %s\n' "$1" "$$" >>"$CHECKPOINT_RECORD"
    if [ "$1" = "${CHECKPOINT_FILL-}" ]; then
        cat /dev/zero >"$CHECKPOINT_FILL_DIR/filler" 2>/dev/null
    fi
    if [ "$1" = "${CHECKPOINT_STOP-}" ]; then
        # Short reads one after the other: a signal's trap runs between two
        # of them, where one long read could miss a signal that arrives just
        # before it starts.
        exec 9<>"$CHECKPOINT_PIPE"
        until read -r -t 0.1 _ <&9; do :; done
        exec 9<&-
    fi
    return 0
}
