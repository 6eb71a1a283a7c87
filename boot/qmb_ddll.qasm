; qmb_ddll: loading drivers from shared libraries. Every function is a
; built-in function; each gets code of its own here, which calls it.
;
;   try_load(Path, Name, Options)  loads Path/Name.so as the driver Name
;   try_unload(Name, Options)      lets go of it (unloaded with the last user)
;   monitor(driver, {Name, Event}) a reference; {'UP' | 'DOWN', Ref, driver,
;                                  Name, Event} comes when Event happens
;   demonitor(Ref)                 forgets such a monitor
;   loaded_drivers()               {ok, Names} of every registered driver
;   info(Name, Item)               processes, awaiting_load, awaiting_unload,
;                                  driver_options, linked_in_driver,
;                                  permanent or port_count of a driver
;   format_error_int(Reason)       the text of an error reason
module qmb_ddll
export demonitor/1
export format_error_int/1
export info/2
export loaded_drivers/0
export monitor/2
export try_load/3
export try_unload/2

function demonitor/1
    return

function format_error_int/1
    return

function info/2
    return

function loaded_drivers/0
    return

function monitor/2
    return

function try_load/3
    return

function try_unload/2
    return
