-- Drives TORVEL (VST3) in headless Ardour: run by scripts/ardour-loop.sh through
-- ardour7-lua, never on its own. Its arguments: STEP SESSION_DIR EXPORT_DIR, with
-- STEP "record" (make the session, press Record twice, export, save) or "reload" (load
-- the saved session, export what it plays).
--
-- Times are in samples at 48 kHz; 120 BPM in 4/4 makes a bar 96000 samples.

local step, sessionDir, exportDir = arg[1], arg[2], arg[3]
local sessionName = "torvel-loop"

local rate = 48000
local bar = rate * 2
local firstPress = tonumber (os.getenv ("TORVEL_FIRST_PRESS") or "62400")    -- 0.65 of a bar
local secondPress = tonumber (os.getenv ("TORVEL_SECOND_PRESS") or "307200") -- 3.2 bars
local pressLength = 4800                                                      -- the pedal is held 0.1 s
local recordEnd = tonumber (os.getenv ("TORVEL_RECORD_END") or tostring (10 * bar))
local reloadEnd = tonumber (os.getenv ("TORVEL_RELOAD_END") or tostring (6 * bar))

local function fail (message)
	print ("ardour-loop: " .. message)
	os.exit (1)
end

local function say (message)
	print ("ardour-loop: " .. message)
end

-- The plug-in's parameters by their names, as the host lists them: for a VST3, every
-- parameter is a control input, numbered in the plug-in's order.
local function findParameters (insert)
	local plugin = insert:plugin (0)
	local byName = {}
	for index = 0, plugin:parameter_count () - 1 do
		if plugin:parameter_is_control (index) and plugin:parameter_is_input (index) then
			byName[plugin:parameter_label (index)] = index
		end
	end
	return byName
end

-- The index of the first of the names the plug-in has, and that name.
local function firstOf (parameters, names)
	for _, name in ipairs (names) do
		if parameters[name] ~= nil then
			return parameters[name], name
		end
	end
	return nil
end

-- Sets a parameter to the top of its range: a switch on, a choice at its last entry.
local function setToTop (processor, index, name)
	local _, _, descriptor = ARDOUR.LuaAPI.plugin_automation (processor, index)
	if not ARDOUR.LuaAPI.set_processor_param (processor, index, descriptor.upper) then
		fail ("could not set " .. name)
	end
end

local function exportSession (session, name, last)
	local export = session:simple_export ()
	export:set_name (name)
	export:set_folder (exportDir)
	export:set_range (0, last)
	-- 32-bit float WAV without dither, a preset that scripts/ardour-loop.sh writes.
	if not export:set_preset ("3e0a91e4-dd91-43fa-9c84-21994da853fd") then
		fail ("Ardour did not find the float WAV export preset")
	end
	if not export:run_export () then
		fail ("the export failed")
	end
end

local function findTorvel (session)
	for route in session:get_routes ():iter () do
		local index = 0
		while not route:nth_plugin (index):isnil () do
			local processor = route:nth_plugin (index)
			if processor:to_insert ():plugin (0):name () == "TORVEL" then
				return route, processor
			end
			index = index + 1
		end
	end
	fail ("the session holds no TORVEL")
end

--==============================================================================
local backend = AudioEngine:set_backend ("None (Dummy)", "", "")
if backend:isnil () then
	fail ("Ardour has no Dummy backend")
end
backend:set_sample_rate (rate)
-- Small blocks: the host hands a parameter change to the plug-in at the start of a block.
backend:set_buffer_size (64)

if step == "record" then
	local session = create_session (sessionDir, sessionName, rate)
	if not session then
		fail ("could not create a session in " .. sessionDir)
	end

	-- 120 BPM in 4/4 from the start.
	local tempoMap = Temporal.TempoMap.fetch_writable ()
	tempoMap:set_tempo (Temporal.Tempo (120, 120, 4), Temporal.timepos_t (0))
	tempoMap:set_meter (Temporal.Meter (4, 4), Temporal.timepos_t (0))
	Temporal.TempoMap.update (tempoMap)

	local tracks = session:new_audio_track (2, 2, nil, 1, "Guitar", ARDOUR.PresentationInfo.max_order, ARDOUR.TrackMode.Normal, true)
	local track = tracks:front ()
	-- Strict I/O: the track keeps its two outputs, which take the plug-in's main pair,
	-- instead of growing to all 14 of the plug-in's outputs.
	track:set_strict_io (true)

	-- The guitar: Ardour's own noise generator in front of the plug-in, a signal that
	-- never repeats, so the only repetition in the output is the loop.
	local noise = ARDOUR.LuaAPI.new_plugin (session, "ACE Noise", ARDOUR.PluginType.Lua, "")
	if noise:isnil () then
		fail ("Ardour has no ACE Noise generator")
	end
	track:add_processor_by_index (noise, 0, nil, true)

	local torvel = ARDOUR.LuaAPI.new_plugin (session, "TORVEL", ARDOUR.PluginType.VST3, "")
	if torvel:isnil () then
		fail ("Ardour did not find TORVEL's VST3 (VST3_PATH and the scanner's cache)")
	end
	if track:add_processor_by_index (torvel, 1, nil, true) ~= 0 then
		fail ("could not insert TORVEL on the track")
	end

	local parameters = findParameters (torvel:to_insert ())
	local record = firstOf (parameters, { "Record / Overdub" })
	local dry = firstOf (parameters, { "Live guitar" })
	local sync, syncName = firstOf (parameters, { "Sync to first loop", "Sync loops", "Sync" })
	if record == nil or dry == nil or sync == nil then
		fail ("TORVEL lacks its Record / Overdub pedal, Live guitar or sync switch")
	end

	-- Only the loop in the output: no live guitar.
	ARDOUR.LuaAPI.set_processor_param (torvel, dry, 0)
	setToTop (torvel, sync, syncName)

	-- "Host tempo" is the last of the sync sources, after "First loop".
	local source = firstOf (parameters, { "Sync source" })
	if source ~= nil and os.getenv ("TORVEL_SYNC_SOURCE") == "first" then
		say ("sync on, sync source: First loop")
	elseif source ~= nil then
		setToTop (torvel, source, "Sync source")
		say ("sync on, sync source: Host tempo")
	else
		say ("sync on, to the first loop (this TORVEL has no Sync source parameter)")
	end

	-- The two Record presses, as automation of the pedal: on for 0.1 s at each press.
	local list, controls = ARDOUR.LuaAPI.plugin_automation (torvel, record)
	controls:add (Temporal.timepos_t (0), 0, false, false)
	for _, at in ipairs ({ firstPress, secondPress }) do
		controls:add (Temporal.timepos_t (at), 1, false, false)
		controls:add (Temporal.timepos_t (at + pressLength), 0, false, false)
	end
	local pedal = torvel:to_automatable ():automation_control (Evoral.Parameter (ARDOUR.AutomationType.PluginAutomation, 0, record), false)
	pedal:set_automation_state (ARDOUR.AutoState.Play)

	say (string.format ("Record pressed at samples %d and %d (bars %.3f and %.3f)",
		firstPress, secondPress, firstPress / bar, secondPress / bar))

	exportSession (session, "record", recordEnd)

	-- The pedal stays up from now on: the saved session holds the loop, not the presses.
	pedal:set_automation_state (ARDOUR.AutoState.Off)
	ARDOUR.LuaAPI.set_processor_param (torvel, record, 0)
	session:save_state ("", false, false, false, false, false)
	close_session ()
	say ("saved the session")

elseif step == "reload" then
	local session = load_session (sessionDir, sessionName)
	if not session then
		fail ("could not load the session in " .. sessionDir)
	end
	findTorvel (session)
	exportSession (session, "reload", reloadEnd)
	close_session ()
	say ("reloaded the session and exported it")

else
	fail ("unknown step " .. tostring (step))
end
