/*
 * The update session's lock on byte 0 of zentha-update-session.lock, as the update kit
 * (updater/zentha_update_session.c) and the host's look take and meet it, checked by Spin:
 *   spin -a update_session.pml && gcc -O2 -w -o pan pan.c && ./pan
 * Each step of the model is one call of the code, and may interleave with every other.
 *
 * model step                 code
 * agent  look_open           the host's look: CreateFileW(GENERIC_READ, share read|write,
 *                            OPEN_EXISTING) at users' rights; refused => not held, look again
 * agent  look_request        LockFileEx(shared, LOCKFILE_FAIL_IMMEDIATELY, byte 0);
 *                            ERROR_LOCK_VIOLATION => the agent ends
 * agent  look_close          CloseHandle (also when the agent ends)
 * updater open_lock_file     lock_own_file: open_lock_file, CreateFileW(read|write, share all,
 *                            made closed, OPEN_ALWAYS) -> L, asked again until the deadline
 *                            while refused
 * updater lock_byte_zero     lock_own_file: lock_byte_zero, LockFileEx(L, exclusive, fail
 *                            immediately, byte 0), asked again until the deadline; then close L
 *                            (and, if this begin made the file, one delete_round)
 * updater check_not_deleted  lock_own_file: marked_for_deletion(L), FileStandardInfo's
 *                            DeletePending => unlock, close L, open_lock_file again
 * updater give_access_back   zentha_update_session_begin: give_access_back, the file's access
 *                            opened to users
 * updater take_access_away   end_session: take_access_away, the file's access closed to all
 *                            but administrators and SYSTEM
 * updater open_for_delete    end_session: delete_handle_within_grace, CreateFileW(DELETE, share
 *                            all, OPEN_EXISTING) -> H2, asked again until the grace is over;
 *                            had => delete_under_lock: mark (FileDispositionInfo on H2), unlock
 *                            L, close L, close H2
 * updater wait_out_grace     end_session: H2 not had within LOOK_GRACE_MS => unlock L, keep L
 * updater delete_lock_file   end_session's rounds until the deadline: own_file_gone => done;
 *                            else delete_round: lock_byte_zero again, open_for_delete once,
 *                            delete_under_lock
 * user                       a local user at users' rights: opens (sharing delete or not),
 *                            keeps, locks, unlocks and closes at will
 *
 * Windows' sharing rule (Creating and Opening Files): an open fails unless its sharing
 * includes the access of every open handle and every open handle's sharing includes the access
 * it asks; delete counts. A handle keeps what it was opened with: the file's access is checked
 * at the open only. A file marked for deletion goes with its last handle, and no open of it
 * succeeds meanwhile.
 *
 * Time is abstracted: a wait's deadline may come after any refused try (so every bound of
 * tries is covered at once), except where the grace assumption below says it may not.
 * One agent: a second one's looks would add only shared locks, which stand beside each other.
 * Two sessions: the second meets what the first leaves, a user's handles and locks among it.
 * The user's handles share read and write: sharing less makes only others' opens fail, so
 * that a look finds nothing or an updater's wait runs out.
 *
 * Faults, each of which must give a trace:
 *   -DGIVE_ACCESS_BEFORE_LOCK      give_access_back before lock_byte_zero
 *   -DCLOSE_ACCESS_AFTER_UNLOCK    take_access_away after the unlock
 *   -DUNLOCK_WHILE_A_LOOK_IS_OPEN  the unlock right after take_access_away: no open_for_delete,
 *                                  no grace
 */

#define NUPD 2          /* updaters; a lock's owner is 1..NUPD, or USER */
#define USER 3
#define UH 2            /* handles the user keeps at once */

/* access and sharing bits */
#define RD 1
#define WR 2
#define DL 4
#define ALL 7

bool exists;
bool access_open;       /* the file's access: open to users, or administrators and SYSTEM only */
bool marked;            /* marked for deletion */
byte nhandles;
byte has_access[3];     /* open handles holding read, write, delete access */
byte shares_not[3];     /* open handles not sharing read, write, delete */
byte excl;              /* owner of the exclusive lock on byte 0, 0 if none */
byte nshared;           /* shared locks on byte 0 */

bool look_open;
bool look_in_grace[NUPD + 1];   /* a look open when this updater's grace began, not closed since */
bool user_opened;       /* the user has had the file open */
byte ended;             /* updaters that have returned */

#define NEEDS(a, b, i) (((a) & (b)) == 0 || shares_not[i] == 0)
#define ALLOWS(s, b, i) (((s) & (b)) != 0 || has_access[i] == 0)
#define SHARING_LETS(a, s) (NEEDS(a, RD, 0) && NEEDS(a, WR, 1) && NEEDS(a, DL, 2) && \
                            ALLOWS(s, RD, 0) && ALLOWS(s, WR, 1) && ALLOWS(s, DL, 2))
/* an open of the file that is there (OPEN_EXISTING); users' opens also need the access */
#define CAN_OPEN(a, s) (exists && !marked && SHARING_LETS(a, s))
#define USERS_CAN_OPEN(a, s) (access_open && CAN_OPEN(a, s))

inline count(a, s, d) {
    nhandles = nhandles + d;
    if :: (a) & RD -> has_access[0] = has_access[0] + d :: else fi;
    if :: (a) & WR -> has_access[1] = has_access[1] + d :: else fi;
    if :: (a) & DL -> has_access[2] = has_access[2] + d :: else fi;
    if :: !((s) & RD) -> shares_not[0] = shares_not[0] + d :: else fi;
    if :: !((s) & WR) -> shares_not[1] = shares_not[1] + d :: else fi;
    if :: !((s) & DL) -> shares_not[2] = shares_not[2] + d :: else fi
}
inline open_handle(a, s) { count(a, s, 1) }
inline close_handle(a, s) {
    count(a, s, (-1));
    if
    :: marked && nhandles == 0 -> exists = false; marked = false
    :: else
    fi
}

active proctype agent() {
    bool refused;
end_running:
    do
    :: d_step { USERS_CAN_OPEN(RD, RD | WR) ->          /* look_open */
           open_handle(RD, RD | WR); look_open = true }
       d_step {                                         /* look_request */
           if
           :: excl == 0 -> nshared++
           :: else ->
               /* an agent ends only on a refusal by an updater's lock */
               assert(excl != USER);
               refused = true
           fi }
       d_step {                                         /* look_close */
           if :: !refused -> nshared-- :: else fi;
           close_handle(RD, RD | WR); look_open = false;
           look_in_grace[1] = false; look_in_grace[2] = false }
       if :: refused -> break :: else fi
    od
}

#define EXCLUSIVE_FREE (excl == 0 && nshared == 0)
#define L_REFUSED (marked || exists && !SHARING_LETS(RD | WR, ALL))

/* one round of delete_lock_file: relock, the delete handle once, mark, unlock, close */
inline delete_round() {
    if
    :: d_step { EXCLUSIVE_FREE -> excl = me }
       if
       :: d_step { CAN_OPEN(DL, ALL) -> open_handle(DL, ALL); h2 = true }
          atomic { marked = true; mine_marked = true }
          excl = 0;
          d_step { close_handle(RD | WR, ALL); l = false }
          d_step { close_handle(DL, ALL); h2 = false }
       :: else -> excl = 0
       fi
    :: else
    fi
}

proctype updater(byte me) {
    bool l, h2, made, mine_marked;

    /* begin */
open_lock_file:
    do
    :: d_step { !L_REFUSED ->
           if :: !exists -> exists = true; access_open = false; made = true :: else -> made = false fi;
           open_handle(RD | WR, ALL); l = true }
       break
    :: L_REFUSED -> goto returned                       /* refused until the deadline */
    od;
#ifdef GIVE_ACCESS_BEFORE_LOCK
    access_open = true;
#endif
lock_byte_zero:
    do
    :: d_step { EXCLUSIVE_FREE -> excl = me }
       break
    :: !EXCLUSIVE_FREE ->                               /* refused until the deadline */
       if
       :: made -> delete_round()
       :: else
       fi;
       goto returned
    od;
check_not_deleted:
    if
    :: d_step { marked -> excl = 0; close_handle(RD | WR, ALL); l = false }
       goto open_lock_file
    :: else
    fi;
#ifndef GIVE_ACCESS_BEFORE_LOCK
give_access_back:
    access_open = true;
#endif

    /* the session: every look now meets this lock */
    assert(excl == me && !marked);

    /* end */
#ifndef CLOSE_ACCESS_AFTER_UNLOCK
take_access_away:
    access_open = false;
#endif
#ifdef UNLOCK_WHILE_A_LOOK_IS_OPEN
    excl = 0;
    goto delete_lock_file;
#endif
open_for_delete:
    look_in_grace[me] = look_open;                      /* t0: the grace begins */
    do
    :: d_step { CAN_OPEN(DL, ALL) -> open_handle(DL, ALL); h2 = true }
       break
    :: !CAN_OPEN(DL, ALL) && !look_in_grace[me] ->
        /* GRACE: a look that is open when the grace begins is closed before it ends, so the
           grace is over only after a refusal met when no such look is open. looks last
           microseconds and the grace a second, but Windows promises no bound on how long a
           thread may be kept from running */
        goto wait_out_grace
    od;
    atomic { marked = true; mine_marked = true }
    excl = 0;
#ifdef CLOSE_ACCESS_AFTER_UNLOCK
    access_open = false;
#endif
    d_step { close_handle(RD | WR, ALL); l = false }
    d_step { close_handle(DL, ALL); h2 = false }
    goto delete_lock_file;
wait_out_grace:
    excl = 0;
#ifdef CLOSE_ACCESS_AFTER_UNLOCK
    access_open = false;
#endif

delete_lock_file:
    look_in_grace[me] = look_open;
    do
    :: !exists -> break                                 /* the name is gone */
    :: exists ->
        if :: !mine_marked && l -> delete_round() :: else fi;
        if
        :: exists && !look_in_grace[me] -> break
            /* the deadline: seconds, longer than the grace, so by the same assumption it
               comes only once a look open when the rounds began is closed */
        :: true
        fi
    od;

returned:
    skip;
    d_step {
        if :: l -> close_handle(RD | WR, ALL) :: else fi;
        if :: h2 -> close_handle(DL, ALL) :: else fi;
        l = false; h2 = false;
        ended++ }
}

/* the local user: users' rights, so no delete access, and its opens need the file's access */
#define USER_HANDLE(i) \
    :: d_step { !uopen[i] && USERS_CAN_OPEN(RD, RD | WR) -> \
           open_handle(RD, RD | WR); uopen[i] = true; ushares_delete[i] = false; user_opened = true } \
    :: d_step { !uopen[i] && USERS_CAN_OPEN(RD, ALL) -> \
           open_handle(RD, ALL); uopen[i] = true; ushares_delete[i] = true; user_opened = true } \
    :: d_step { uopen[i] && ulock[i] == 0 && excl == 0 -> nshared++; ulock[i] = 1 } \
    :: d_step { uopen[i] && ulock[i] == 0 && EXCLUSIVE_FREE -> excl = USER; ulock[i] = 2 } \
    :: d_step { ulock[i] == 1 -> nshared--; ulock[i] = 0 } \
    :: d_step { ulock[i] == 2 -> excl = 0; ulock[i] = 0 } \
    :: d_step { uopen[i] && ulock[i] == 0 && ushares_delete[i] -> \
           close_handle(RD, ALL); uopen[i] = false } \
    :: d_step { uopen[i] && ulock[i] == 0 && !ushares_delete[i] -> \
           close_handle(RD, RD | WR); uopen[i] = false }

active proctype user() {
    bool uopen[UH], ushares_delete[UH];
    byte ulock[UH];     /* 1 shared, 2 exclusive */
end_at_will:
    do
    USER_HANDLE(0)
    USER_HANDLE(1)
    od
}

init {
    /* no file, or one that an earlier session could not delete: closed, and unmarked */
    if :: skip :: exists = true fi;
    atomic { run updater(1); run updater(2) }
    /* once every updater has ended, no file stays that nobody else had open */
    (ended == NUPD && !look_open) -> assert(user_opened || !exists)
}
