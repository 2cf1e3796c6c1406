-- Drives TORVEL (VST3) in headless Ardour: run by scripts/ardour-loop.sh through
-- ardour7-lua, never on its own. Its arguments: STEP SESSION_DIR EXPORT_DIR, with
-- STEP "record" (make the session, press Record twice, export, save) or "reload" (load
-- the saved session, export what it plays).
--
-- Times are in samples at 48 kHz; 120 BPM in 4/4 makes a bar 96000 samples.
--
-- The song, from the environment (scripts/ardour-loop.sh sets it): TORVEL_METER ("3/4"),
-- TORVEL_BPM (quarter notes a minute), TORVEL_TEMPO_CHANGE ("140@6": that tempo from bar 6
-- on), TORVEL_INPUT ("noise", or "sine" for a 441 Hz tone at -30 dBFS), TORVEL_PRESSES (the
-- two Record presses in bars, "0.65,3.2"), TORVEL_RECORD_BARS and TORVEL_RELOAD_BARS (how
-- much each step exports), TORVEL_RELOCATE ("9,9.37": the reload step exports two bars from
-- each of these bars too, a relocation of the transport), TORVEL_TRANSPORT=1 (the reload
-- step also plays and stops the transport with Follow transport on and off, and prints the
-- track's level each time).

local step, sessionDir, exportDir = arg[1], arg[2], arg[3]
local sessionName = "torvel-loop"

local rate = 48000
local numerator, denominator = string.match (os.getenv ("TORVEL_METER") or "4/4", "^(%d+)/(%d+)$")
numerator, denominator = tonumber (numerator), tonumber (denominator)
local bpm = tonumber (os.getenv ("TORVEL_BPM") or "120")
local laterBpm, changeBar = string.match (os.getenv ("TORVEL_TEMPO_CHANGE") or "", "^([%d.]+)@([%d.]+)$")
laterBpm, changeBar = tonumber (laterBpm), tonumber (changeBar)

local function barSamples (quarterBpm)
	return numerator * 4 / denominator * 60 / quarterBpm * rate
end
local bar = barSamples (bpm)

-- A position in bars as a sample, through the tempo change if there is one.
local function atBar (b)
	if laterBpm ~= nil and b > changeBar then
		return math.floor (changeBar * bar + (b - changeBar) * barSamples (laterBpm) + 0.5)
	end
	return math.floor (b * bar + 0.5)
end

local presses = {}
for p in string.gmatch (os.getenv ("TORVEL_PRESSES") or "", "[^,]+") do
	presses[#presses + 1] = atBar (tonumber (p))
end
local firstPress = presses[1] or tonumber (os.getenv ("TORVEL_FIRST_PRESS") or "62400")    -- 0.65 of a bar
local secondPress = presses[2] or tonumber (os.getenv ("TORVEL_SECOND_PRESS") or "307200") -- 3.2 bars
local pressLength = 4800                                                      -- the pedal is held 0.1 s
local recordEnd = atBar (tonumber (os.getenv ("TORVEL_RECORD_BARS") or "10"))
local reloadEnd = atBar (tonumber (os.getenv ("TORVEL_RELOAD_BARS") or "6"))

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

local function exportSession (session, name, last, first)
	local export = session:simple_export ()
	export:set_name (name)
	export:set_folder (exportDir)
	export:set_range (first or 0, last)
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
				return route:to_track (), processor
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

	-- The meter and tempo from the start, and the tempo change.
	local tempoMap = Temporal.TempoMap.fetch_writable ()
	tempoMap:set_tempo (Temporal.Tempo (bpm, bpm, 4), Temporal.timepos_t (0))
	tempoMap:set_meter (Temporal.Meter (numerator, denominator), Temporal.timepos_t (0))
	if laterBpm ~= nil then
		tempoMap:set_tempo (Temporal.Tempo (laterBpm, laterBpm, 4), Temporal.timepos_t (atBar (changeBar)))
	end
	Temporal.TempoMap.update (tempoMap)
	say (string.format ("%d/%d at %g BPM%s", numerator, denominator, bpm,
		laterBpm and string.format (", %g BPM from bar %g", laterBpm, changeBar) or ""))

	local tracks = session:new_audio_track (2, 2, nil, 1, "Guitar", ARDOUR.PresentationInfo.max_order, ARDOUR.TrackMode.Normal, true)
	local track = tracks:front ()
	-- Strict I/O: the track keeps its two outputs, which take the plug-in's main pair,
	-- instead of growing to all 14 of the plug-in's outputs.
	track:set_strict_io (true)

	-- The guitar: Ardour's own noise generator in front of the plug-in, a signal that
	-- never repeats, so the only repetition in the output is the loop.
	-- Or a 441 Hz tone at -30 dBFS (below where the lane's soft saturation adds a harmonic
	-- worth measuring), Ardour's own sine generator, to hear what the loop adds.
	local sine = os.getenv ("TORVEL_INPUT") == "sine"
	local noise = ARDOUR.LuaAPI.new_plugin (session, sine and "SinGen" or "ACE Noise", ARDOUR.PluginType.Lua, "")
	if noise:isnil () then
		fail ("Ardour has no " .. (sine and "SinGen" or "ACE Noise") .. " generator")
	end
	track:add_processor_by_index (noise, 0, nil, true)
	if sine then
		ARDOUR.LuaAPI.set_processor_param (noise, 0, 441)
		ARDOUR.LuaAPI.set_processor_param (noise, 1, -30)
		say ("input: a 441 Hz sine at -30 dBFS")
	end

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
	local track, torvel = findTorvel (session)
	exportSession (session, "reload", reloadEnd)
	say ("reloaded the session and exported it")

	-- The transport relocated: two bars exported from each bar given.
	local index = 0
	for b in string.gmatch (os.getenv ("TORVEL_RELOCATE") or "", "[^,]+") do
		index = index + 1
		local from = atBar (tonumber (b))
		exportSession (session, "relocated-" .. index, from + atBar (2), from)
		say (string.format ("exported two bars from bar %s (sample %d)", b, from))
	end

	if os.getenv ("TORVEL_TRANSPORT") == "1" then
		local parameters = findParameters (torvel:to_insert ())
		local follow = firstOf (parameters, { "Follow transport" })
		if follow == nil then
			say ("transport: this TORVEL has no Follow transport parameter")
		else
			local meter = track:peak_meter ()
			-- The track's loudest sample over a second, from its peak meter.
			local function level ()
				meter:reset_max ()
				ARDOUR.LuaAPI.usleep (1000000)
				return meter:meter_level (0, ARDOUR.MeterType.MeterMaxPeak)
			end
			for _, on in ipairs ({ 1, 0 }) do
				ARDOUR.LuaAPI.set_processor_param (torvel, follow, on)
				session:request_locate (atBar (2), false, ARDOUR.LocateTransportDisposition.MustRoll, ARDOUR.TransportRequestSource.TRS_UI)
				ARDOUR.LuaAPI.usleep (500000)
				local playing = level ()
				session:request_stop (false, false, ARDOUR.TransportRequestSource.TRS_UI)
				ARDOUR.LuaAPI.usleep (500000)
				local stopped = level ()
				say (string.format ("transport: Follow transport %s: %.1f dBFS rolling, %.1f dBFS stopped",
					on == 1 and "on" or "off", playing, stopped))
			end
		end
	end
	close_session ()

else
	fail ("unknown step " .. tostring (step))
end
