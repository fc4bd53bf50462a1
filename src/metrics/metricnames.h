#pragma once

// The names of the series that the metrics endpoint serves and their label values. Dashboards
// and alerts outside the project read them: change none.
namespace MetricNames {

constexpr const char* Clients = "tovira_clients";
constexpr const char* RadioAttached = "tovira_radio_attached";
constexpr const char* FramesReceived = "tovira_frames_received_total";
constexpr const char* FramesTransmitted = "tovira_frames_transmitted_total";
constexpr const char* FramesDropped = "tovira_frames_dropped_total";
constexpr const char* ClientMessages = "tovira_client_messages_total";
constexpr const char* ClientsClosed = "tovira_clients_closed_total";
constexpr const char* EventLoopLag = "tovira_event_loop_lag_seconds";
constexpr const char* TransmitQueueDepth = "tovira_transmit_queue_depth";

constexpr const char* ProcessCpu = "process_cpu_seconds_total";
constexpr const char* ProcessResident = "process_resident_memory_bytes";
constexpr const char* ProcessVirtual = "process_virtual_memory_bytes";
constexpr const char* ProcessOpenFds = "process_open_fds";
constexpr const char* ProcessMaxFds = "process_max_fds";
constexpr const char* ProcessStartTime = "process_start_time_seconds";

// Labels.
constexpr const char* Radio = "radio";
constexpr const char* Reason = "reason";
constexpr const char* Tag = "tag";

// Values of `radio`.
constexpr const char* Mrf = "mrf";
constexpr const char* Lora = "lora";

// Values of `reason` for tovira_frames_dropped_total, in the order of
// AbstractHostDevice::DropReason.
constexpr const char* DropReasons[] = {"not_open", "no_radio", "queue_full", "too_long",
                                       "write_failed", "bad_checksum", "filtered"};

// Values of `reason` for tovira_clients_closed_total, in the order of
// NetworkedHostDeviceServer::CloseReason.
constexpr const char* CloseReasons[] = {"backlog", "oversize", "protocol", "auth", "origin", "handshake"};

// `tag` of a message whose first byte names no command.
constexpr const char* UnknownTag = "unknown";

// The HTTP paths.
constexpr const char* MetricsPath = "/metrics";
constexpr const char* HealthPath = "/healthz";

} // namespace MetricNames
