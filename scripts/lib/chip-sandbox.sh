# shellcheck shell=bash disable=SC2034,SC2154 # variables shared with the scripts that source it
# The sandbox chip for the checks that run a fleet engine against it,
# sourced after common.sh (never run): firmware versions as srec_cat and
# objcopy write them, sessions of uartflash-sandbox that carry the chip's
# flash from one to the next, and what the chip's report says of a session.
#
#   chip_begin DIR [TARGETS...]  builds the tool, the sandbox and TARGETS;
#                                $tool and $sandbox; DIR holds the sessions' files
#   chip_firmware N...           DIR/fw-vN.hex and its flash image DIR/fw-vN.bin,
#                                its checksum in ${chip_sum[N]}
#   chip_flash_from FILE         the chip's flash for the next session
#   chip_session NAME [SANDBOX OPTIONS] -- COMMAND...
#                                COMMAND in a session against the chip as the last
#                                one left it (its tty DIR/ttyZW, its reset line
#                                GPIO 22); $chip_status, output in DIR/NAME.log
#   chip_report NAME KEY         a value of the chip's report of session NAME
#   chip_holds NAME N            the flash after NAME is fw-vN's (but for the checksum)
#   chip_untouched NAME          the chip saw no frame and no reset in NAME
#   chip_hold_tty                (in a session) another process holds the tty;
#                                its pid in $chip_holder
#   chip_descendants PID         the ids of PID's children, theirs, and so on

chip_begin() {
  chip_dir=$1
  shift
  build_host uartflash uartflash-sandbox "$@" >/dev/null || return 1
  tool=$root/$host_build/src/app/uartflash
  sandbox=$root/$host_build/src/app/uartflash-sandbox
  declare -gA chip_sum=()
}

# Code-like bytes below 64 KB and a data block near the top; the odd
# versions' HEX file as objcopy and srec_cat write it in two pieces (two
# end-of-file records in one file), the even ones' in one piece.
chip_firmware() {
  local v
  for v in "$@"; do
    head -c $((30000 + v * 4000)) /dev/urandom >"$chip_dir/code$v.bin"
    head -c 2048 /dev/urandom >"$chip_dir/data$v.bin"
    if ((v % 2)); then
      objcopy -I binary -O ihex "$chip_dir/code$v.bin" "$chip_dir/fw-v$v.hex"
      srec_cat "$chip_dir/data$v.bin" -binary -offset 0x1E000 -o "$chip_dir/data$v.hex" -intel
      sed -i '$d' "$chip_dir/fw-v$v.hex"
      cat "$chip_dir/data$v.hex" >>"$chip_dir/fw-v$v.hex"
    else
      srec_cat "$chip_dir/code$v.bin" -binary "$chip_dir/data$v.bin" -binary -offset 0x1E000 \
        -o "$chip_dir/fw-v$v.hex" -intel
    fi
    srec_cat "$chip_dir/fw-v$v.hex" -intel -fill 0xFF 0 0x20000 -o "$chip_dir/fw-v$v.bin" -binary
    chip_sum[$v]=$("$tool" --check "$chip_dir/fw-v$v.hex" | sed -n 's/.*checksum //p')
  done
}

chip_flash_from() {
  cp "$1" "$chip_dir/flash.bin"
}

chip_session() {
  local name=$1 options=()
  shift
  while [[ $1 != -- ]]; do
    options+=("$1")
    shift
  done
  shift
  chip_status=0
  "$sandbox" --tty-link "$chip_dir/ttyZW" --erase-busy-us 1000 --program-busy-us 200 \
    --crc-busy-us 20000 --initial-flash "$chip_dir/flash.bin" --dump-flash "$chip_dir/$name.flash" \
    --report "$chip_dir/$name.report" ${options[@]+"${options[@]}"} --command -- \
    "$@" >"$chip_dir/$name.log" 2>&1 || chip_status=$?
  if ((chip_status == 77)); then
    echo "$check_name: FAIL: no mount namespace here (run as root): $(tail -n 1 "$chip_dir/$name.log")"
    exit 1
  fi
  cp "$chip_dir/$name.flash" "$chip_dir/flash.bin"
}

chip_report() {
  sed -n "s/^$2=//p" "$chip_dir/$1.report"
}

chip_holds() {
  cmp -s -n 131068 "$chip_dir/$1.flash" "$chip_dir/fw-v$2.bin"
}

chip_untouched() {
  [[ $(chip_report "$1" frames) == 0 && $(chip_report "$1" resets) == 0 ]]
}

chip_hold_tty() {
  flock --no-fork "$chip_dir/ttyZW" sleep 300 <>"$chip_dir/ttyZW" &
  chip_holder=$!
  sleep 0.3
}

chip_descendants() {
  local p
  for p in $(ps -o pid= --ppid "$1"); do
    echo "$p"
    chip_descendants "$p"
  done
}
