# The driver's notifications (outside input read on the service's message thread) and the
# service's command line.
kz_fuzz_target(fuzz_driver_notification SOURCES fuzz_driver_notification.cpp LIBS restore_proto)
kz_fuzz_target(fuzz_service_command SOURCES fuzz_service_command.cpp LIBS restore_servicecore)
