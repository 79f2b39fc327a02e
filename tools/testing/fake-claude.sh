#!/bin/sh
# A stand-in for Claude Code, for running the app by hand without the real CLI: it reports a
# version, says it is signed in, and answers every turn with one line of text in the
# stream-json shape the real CLI prints.
case "$1" in
  --version) echo "2.1.347 (Claude Code)"; exit 0 ;;
  auth) echo '{"loggedIn":true,"authMethod":"claude.ai"}'; exit 0 ;;
esac
# The turn's prompt arrives on standard input: one line in stream-json input, else all of it.
case " $* " in
  *" --input-format "*) read -r _ ;;
  *) cat > /dev/null ;;
esac
s="fake-session-$$"
reply="Hello from the stand-in CLI."
echo '{"type":"system","subtype":"init","session_id":"'"$s"'","tools":[],"claude_code_version":"2.1.347","model":"claude-sonnet-4-5"}'
echo '{"type":"stream_event","event":{"type":"message_start","message":{"usage":{"input_tokens":7,"output_tokens":1}}}}'
echo '{"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"'"$reply"'"}}}'
echo '{"type":"result","subtype":"success","is_error":false,"result":"'"$reply"'","session_id":"'"$s"'","usage":{"input_tokens":7,"output_tokens":5}}'
