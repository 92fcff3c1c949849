-- uartflash's handler for SWUpdate: images of type "uartflash" are the Z-Wave
-- chip's firmware (one Intel HEX file), installed through uartflash-keeper.
-- A system's swupdate_handlers.lua registers it with one line:
--
--   require("uartflash_swupdate")
--
-- The image's name and version in sw-description name the firmware in the
-- keeper. The handler copies the image to /var/lib/uartflash, has the keeper
-- install it and, once the chip's check passed, commit it; on any failure it
-- has the keeper roll back before it returns non-zero, since SWUpdate keeps
-- no rollback state of its own. A power cut in between is the keeper's boot
-- recovery's to mend.
--
-- install-if-different compares against SWUpdate's versions file. Its line
-- for the chip is this handler's: written from the keeper's status, which
-- names a firmware only while the chip is known to hold it; taken out before
-- the chip is touched, and set again from the status when the handler ends
-- and whenever SWUpdate loads the handlers (before it reads the file), so
-- that it never names a firmware the chip does not hold.

local M = {}

local keeper = "uartflash-keeper"
local versions_file = "/etc/sw-versions"
local image_file = "/var/lib/uartflash/swupdate.hex"
-- The keeper's standard error while the handler runs it.
local error_file = "/var/lib/uartflash/swupdate.err"
-- The name of the versions line written last, so that a line is never left
-- behind once the status no longer names its firmware.
local name_file = "/var/lib/uartflash/swupdate.name"

-- SWUpdate's notify functions take a format: a text goes through "%s".
local function say(notify, text)
  notify("%s", text)
end

local function quote(word)
  return "'" .. word:gsub("'", "'\\''") .. "'"
end

-- A name or version is one word of the versions file and of the keeper's
-- command line.
local function word_ok(text)
  return type(text) == "string" and text:match("^[^%s%c%-][^%s%c]*$") ~= nil
end

local function read_all(path)
  local f = io.open(path, "r")
  if not f then
    return nil
  end
  local text = f:read("a")
  f:close()
  return text
end

-- The keeper with ARGS; each line of its standard output goes to LINE_SINK,
-- its standard error to the file ERR_PATH. Returns its exit status (-1 when
-- it was killed) and its reason line (the last line of ERR_PATH, without
-- the program's name).
local function run_keeper(args, line_sink, err_path)
  local words = { keeper }
  for _, a in ipairs(args) do
    words[#words + 1] = quote(a)
  end
  local pipe = io.popen(table.concat(words, " ") .. " 2>" .. quote(err_path), "r")
  if not pipe then
    return -1, keeper .. " could not be started"
  end
  for line in pipe:lines() do
    line_sink(line)
  end
  local _, how, code = pipe:close()
  local reason
  for line in (read_all(err_path) or ""):gmatch("[^\n]+") do
    reason = line
  end
  if reason then
    reason = reason:gsub("^uartflash%-keeper: ", "")
  end
  if how ~= "exit" then
    return -1, reason or (keeper .. " was killed by signal " .. tostring(code))
  end
  return code, reason
end

local function status()
  local fields = {}
  local code = run_keeper({ "status" }, function(line)
    local key, value = line:match("^([%w_]+)=(.*)$")
    if key then
      fields[key] = value
    end
  end, "/dev/null")
  if code ~= 0 then
    return {}
  end
  return fields
end

-- What the chip holds, in words, from a status; why it is unknown unless
-- that is TOLD already.
local function holds(s, told)
  if s.chip == "committed" and s.firmware then
    return "the chip holds " .. s.firmware .. (s.firmware_version and (" " .. s.firmware_version) or "") ..
        (s.firmware_checksum and (", checksum " .. s.firmware_checksum) or "")
  elseif s.chip == "factory" then
    return "the chip holds the factory firmware " .. (s.factory or "")
  elseif s.chip == "installed" then
    return "the chip holds " .. (s.installing or "the new firmware") .. ", not committed"
  elseif s.chip == "empty" then
    return "nothing is known of the chip's firmware"
  end
  local why = s.chip_unknown and s.chip_unknown ~= told and (": " .. s.chip_unknown) or ""
  return "the chip's firmware is unknown" .. why
end

-- Replaces PATH's contents by TEXT: written aside, synced, then moved over
-- it, so that a cut leaves the old contents or the new. Returns nil or why
-- it could not.
local function replace_file(path, text)
  local aside = path .. ".uartflash"
  local f, why = io.open(aside, "w")
  if not f then
    return why
  end
  local written, werr = f:write(text)
  local closed, cerr = f:close()
  if not (written and closed) then
    os.remove(aside)
    return werr or cerr
  end
  os.execute("sync")
  local moved, merr = os.rename(aside, path)
  if not moved then
    os.remove(aside)
    return merr
  end
  os.execute("sync")
  return nil
end

-- Rewrites the versions file: the lines named in DROP go, LINE (when given)
-- is added. Returns nil or why it could not.
local function rewrite_versions(drop, line)
  local kept = {}
  local old = read_all(versions_file) or ""
  for l in old:gmatch("[^\n]+") do
    local name = l:match("^%s*(%S+)")
    if not (name and drop[name]) then
      kept[#kept + 1] = l
    end
  end
  if line then
    kept[#kept + 1] = line
  end
  local text = table.concat(kept, "\n") .. (#kept > 0 and "\n" or "")
  if text == old then
    return nil
  end
  return replace_file(versions_file, text)
end

-- The names whose versions lines are the handler's: the one written last,
-- those the status names, and EXTRA.
local function our_names(s, extra)
  local names = {}
  for _, n in pairs({ (read_all(name_file) or ""):match("^(%S+)"), s.firmware, s.installing, extra }) do
    names[n] = true
  end
  return names
end

-- Sets the versions line from the keeper's status: "NAME VERSION" while the
-- chip is known to hold that firmware, none otherwise.
local function sync_versions(s, extra)
  local line
  if s.firmware and word_ok(s.firmware) and word_ok(s.firmware_version) then
    line = s.firmware .. " " .. s.firmware_version
    -- Recorded before the line is written, so the record always covers it.
    local why = replace_file(name_file, s.firmware .. "\n")
    if why then
      return why
    end
  end
  return rewrite_versions(our_names(s, extra), line)
end

local function keeper_log(line)
  say(swupdate.trace, line)
end

function M.handler(image)
  local name, version = image.name, image.version
  if version == "" then
    version = nil
  end
  local what = tostring(name or image.filename) .. (version and (" " .. version) or "")
  say(swupdate.info, "uartflash: installing " .. what .. " from " .. tostring(image.filename))
  local function fail(reason)
    say(swupdate.error, "uartflash: " .. what .. " not installed: " .. reason)
    return 1
  end
  if not word_ok(name) or (version and not word_ok(version)) then
    return fail("the image needs a name, and a version if any, of one word each" ..
        " (no blank, not starting with '-') in sw-description; the chip was not touched")
  end

  -- The keeper makes its folder at its first install; the copy comes first.
  os.execute("mkdir -p " .. quote(image_file:match("^(.*)/[^/]*$")))
  local copied = image:copy2file(image_file)
  if copied ~= 0 then
    os.remove(image_file)
    return fail("the image could not be copied to " .. image_file .. "; the chip was not touched")
  end
  local before = status()
  local why = rewrite_versions(our_names(before, name), nil)
  if why then
    os.remove(image_file)
    return fail("the versions file " .. versions_file .. " could not be written (" .. why ..
        "); the chip was not touched")
  end

  local args = { "install" }
  if version then
    args[#args + 1] = "--version"
    args[#args + 1] = version
  end
  args[#args + 1] = name
  args[#args + 1] = image_file
  local code, reason = run_keeper(args, keeper_log, error_file)
  if code == 0 then
    code, reason = run_keeper({ "commit" }, keeper_log, error_file)
  end
  local back, back_reason
  if code ~= 0 then
    local back_code
    back_code, back_reason = run_keeper({ "rollback" }, keeper_log, error_file)
    if back_code ~= 0 then
      back = "the rollback failed too: " .. (back_reason or ("exit status " .. back_code))
    else
      back_reason = nil
    end
  end
  os.remove(image_file)
  os.remove(error_file)
  local after = status()
  why = sync_versions(after, name)
  if why then
    say(swupdate.warn, "uartflash: the versions file " .. versions_file .. " could not be written: " .. why)
  end

  if code == 0 then
    say(swupdate.info, "uartflash: " .. what .. " installed: " .. holds(after))
    return 0
  end
  return fail((reason or ("exit status " .. code)) .. "; " .. (back and (back .. "; ") or "") ..
      holds(after, back_reason or reason))
end

swupdate.register_handler("uartflash", M.handler, swupdate.HANDLER_MASK.IMAGE_HANDLER)

-- SWUpdate reads the versions file after it loaded the handlers: the line
-- is set from what the keeper knows now (after a boot recovery, say).
local why = sync_versions(status(), nil)
if why then
  say(swupdate.warn, "uartflash: the versions file " .. versions_file .. " could not be written: " .. why)
end

return M
