-- wrk script: POST /api/clients with a MAC address unique per request.
-- The first script argument (0-255) keeps MACs of separate wrk runs apart;
-- each wrk thread takes its own byte, and a counter fills the last three.
local threadCount = 0
local point = 0
-- `tid` is a global that setup() gives each thread (thread:set), not a local.
local n = 0

function setup(thread)
  threadCount = threadCount + 1
  thread:set("tid", threadCount)
end

function init(args)
  point = tonumber(args[1] or "0") % 256
end

request = function()
  n = n + 1
  local mac = string.format("02:%02x:%02x:%02x:%02x:%02x", point, tid % 256,
    math.floor(n / 65536) % 256, math.floor(n / 256) % 256, n % 256)
  local body = string.format(
    '{"mac_address":"%s","assigned_image":"img%03d","hostname":"bench-%d-%d","location":"lab"}',
    mac, n % 200, tid, n)
  return wrk.format("POST", nil, {["Content-Type"] = "application/json"}, body)
end
