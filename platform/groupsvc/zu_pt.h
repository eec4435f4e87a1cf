/* zu_pt.h: the group-services client interface (library libzu_pt_r).
 * A provider joins groups and votes in their n-phase protocols; a subscriber
 * watches a group's membership.  Every call talks to the node's group
 * service over a UNIX socket; callbacks run only inside zu_pt_dispatch. */
#ifndef ZU_PT_H
#define ZU_PT_H

#ifdef __cplusplus
extern "C" {
#endif

/* Return codes of every call. */
typedef enum {
  ZU_PT_OK = 0,
  ZU_PT_NOT_OK = 1,
  ZU_PT_EXISTS = 2,
  ZU_PT_NO_INIT = 3,
  ZU_PT_NAME_TOO_LONG = 4,
  ZU_PT_NO_MEMORY = 5,
  ZU_PT_NOT_A_MEMBER = 6,
  ZU_PT_BAD_CLIENT_TOKEN = 7,
  ZU_PT_BAD_MEMBER_TOKEN = 8,
  ZU_PT_BAD_PARAMETER = 9,
  ZU_PT_UNKNOWN_GROUP = 10,
  ZU_PT_INVALID_GROUP = 11,
  ZU_PT_NO_SOURCE_GROUP_PROVIDER = 12,
  ZU_PT_BAD_GROUP_ATTRIBUTES = 13,
  ZU_PT_WRONG_OLD_STATE = 14,
  ZU_PT_DUPLICATE_INSTANCE_NUMBER = 15,
  ZU_PT_COLLIDE = 16,
  ZU_PT_SOCK_CREATE_FAILED = 17,
  ZU_PT_SOCK_INIT_FAILED = 18,
  ZU_PT_CONNECT_FAILED = 19,
  ZU_PT_VOTE_NOT_EXPECTED = 20,
  ZU_PT_NOT_SUPPORTED = 21,
  ZU_PT_INVALID_SOURCE_GROUP = 22,
  ZU_PT_UNKNOWN_PROVIDER = 23,
  ZU_PT_INVALID_DEACTIVATE_PHASE = 24,
  ZU_PT_PROVIDER_APPEARS_TWICE = 25
} zu_pt_rc_t;

typedef enum {
  ZU_PT_RESPONSIVENESS_NOTIFICATION = 0,
  ZU_PT_QUERY_NOTIFICATION = 1,
  ZU_PT_DELAYED_ERROR_NOTIFICATION = 2,
  ZU_PT_N_PHASE_NOTIFICATION = 3,
  ZU_PT_APPROVED_NOTIFICATION = 4,
  ZU_PT_REJECTED_NOTIFICATION = 5,
  ZU_PT_ANNOUNCEMENT_NOTIFICATION = 6,
  ZU_PT_SUBSCRIPTION_NOTIFICATION = 7,
  ZU_PT_MERGE_NOTIFICATION = 8
} zu_pt_notification_type_t;

typedef enum {
  ZU_PT_RESPONSIVENESS = 0,
  ZU_PT_JOIN = 1,
  ZU_PT_FAILURE_LEAVE = 2,
  ZU_PT_LEAVE = 3,
  ZU_PT_EXPEL = 4,
  ZU_PT_STATE_VALUE_CHANGE = 5,
  ZU_PT_PROVIDER_MESSAGE = 6,
  ZU_PT_CAST_OUT_ = 7,
  ZU_PT_SOURCE_STATE_REFLECTION = 8,
  ZU_PT_MERGE = 9,
  ZU_PT_SUBSCRIPTION = 10
} zu_pt_protocol_type_t;

/* Summary-code bits of rejected notifications and announcements. */
enum {
  ZU_PT_EXPLICIT_APPROVE = 1,
  ZU_PT_EXPLICIT_REJECT = 2,
  ZU_PT_DEFAULT_APPROVE = 4,
  ZU_PT_DEFAULT_REJECT = 8,
  ZU_PT_TIME_LIMIT_EXCEEDED = 16,
  ZU_PT_PROVIDER_FAILED = 32,
  ZU_PT_RESPONSIVENESS_NO_RESPONSE = 64,
  ZU_PT_RESPONSIVENESS_RESPONSE = 128,
  ZU_PT_GROUP_DISSOLVED = 256,
  ZU_PT_ZUPT_SERVICES_HAS_DIED_HORRIBLY = 512,
  ZU_PT_DEACTIVATE_UNSUCCESSFUL = 1024,
  ZU_PT_DEACTIVATE_TIME_LIMIT_EXCEEDED = 2048
};

/* Votes. */
typedef enum {
  ZU_PT_NO_VOTE = 0, /* as a default vote: the group's default (reject) */
  ZU_PT_VOTE_APPROVE = 1,
  ZU_PT_VOTE_CONTINUE = 2,
  ZU_PT_VOTE_REJECT = 3
} zu_pt_vote_value_t;

/* Proposal flags. */
enum { ZU_PT_PROPOSAL_HAS_MESSAGE = 16 };

/* Subscription notification type bits and the subscription flag word. */
enum {
  ZU_PT_SUB_STATE_VALUE = 1,       /* gs_state_value is set */
  ZU_PT_SUB_DELTA_JOIN = 2,        /* gs_changing: members that joined */
  ZU_PT_SUB_DELTA_LEAVE = 4,       /* gs_changing: members that left */
  ZU_PT_SUB_MEMBERSHIP = 8,        /* gs_current: the whole membership */
  ZU_PT_SUB_DISSOLVED_SINGLE = 0x80,
  ZU_PT_SUB_DISSOLVED = 0x100
};

/* The membership group of the node adapters, kept by the services. */
#define ZU_PT_ADAPTER_GROUP "allAdapterMembership"
#define ZU_PT_MAX_GROUP_NAME 31
#define ZU_PT_MAX_MESSAGE 2048

typedef int zu_pt_token_t;

/* One provider in a membership list. */
typedef struct {
  unsigned short gs_instance_number;
  unsigned short gs_node_number; /* the group-services node number */
} zu_pt_provider_t;

typedef struct {
  unsigned int gs_count;
  zu_pt_provider_t *gs_providers;
} zu_pt_membership_t;

typedef struct {
  unsigned int gs_length; /* bytes */
  char *gs_value;
} zu_pt_state_value_t;

typedef struct {
  unsigned int gs_length; /* text plus its terminating zero */
  char *gs_message;
} zu_pt_provider_message_t;

/* One adapter of a subscription's adapter list: 16 bytes, the IPv4 address
 * first (network byte order). */
typedef struct {
  unsigned int gs_address;
  unsigned short gs_node_number;
  unsigned short gs_reserved0;
  unsigned int gs_reserved1;
  unsigned int gs_reserved2;
} zu_pt_adapter_info_t;

typedef struct {
  unsigned int gs_count;
  zu_pt_adapter_info_t *gs_adapters;
} zu_pt_adapter_list_t;

/* What a protocol proposes, as its participants see it. */
typedef struct {
  unsigned short gs_protocol_number; /* the protocol's sequence in its group */
  unsigned short gs_phase_number;    /* from 1 */
  zu_pt_provider_t gs_proposed_by;
  unsigned int gs_proposal_flags;    /* ZU_PT_PROPOSAL_HAS_MESSAGE */
  zu_pt_membership_t *gs_current_providers;
  zu_pt_membership_t *gs_changing_providers; /* joining or leaving */
  void *gs_reserved1;
  void *gs_reserved2;
  zu_pt_state_value_t *gs_current_state_value;
  zu_pt_state_value_t *gs_proposed_state_value; /* none when not proposed */
  void *gs_reserved3;
  zu_pt_provider_message_t *gs_provider_message;
} zu_pt_proposal_t;

typedef struct {
  int gs_notification_type;
  zu_pt_token_t gs_provider_token;
  int gs_protocol_type;
  int gs_reserved;
  int gs_time_limit;
  zu_pt_proposal_t *gs_proposal;
} zu_pt_n_phase_notification_t;

typedef struct {
  int gs_notification_type;
  zu_pt_token_t gs_provider_token;
  int gs_protocol_type;
  int gs_summary_code;
  zu_pt_proposal_t *gs_proposal;
} zu_pt_approved_notification_t;

typedef struct {
  int gs_notification_type;
  zu_pt_token_t gs_provider_token;
  int gs_protocol_type;
  int gs_summary_code;
  zu_pt_proposal_t *gs_proposal;
} zu_pt_rejected_notification_t;

typedef struct {
  int gs_notification_type;
  zu_pt_token_t gs_provider_token;
  int gs_summary_code;
} zu_pt_announcement_notification_t;

typedef struct {
  int gs_notification_type;
  zu_pt_token_t gs_provider_token;
  int gs_summary_code;
} zu_pt_merge_notification_t;

typedef struct {
  int gs_notification_type;
  zu_pt_token_t gs_subscriber_token;
  int gs_subscription_type; /* ZU_PT_SUB_* bits */
  zu_pt_state_value_t *gs_state_value;
  zu_pt_membership_t *gs_current_membership;
  zu_pt_membership_t *gs_changing_membership;
  void *gs_reserved;
  zu_pt_adapter_list_t *gs_current_adapters;  /* pairs with gs_current_membership */
  zu_pt_adapter_list_t *gs_changing_adapters; /* pairs with gs_changing_membership */
} zu_pt_subscription_notification_t;

struct zu_pt_join_request;
typedef void zu_pt_n_phase_callback_t(const zu_pt_n_phase_notification_t *);
typedef void zu_pt_approved_callback_t(const zu_pt_approved_notification_t *);
typedef void zu_pt_rejected_callback_t(const zu_pt_rejected_notification_t *);
typedef void zu_pt_announcement_callback_t(const zu_pt_announcement_notification_t *);
typedef void zu_pt_merge_callback_t(const zu_pt_merge_notification_t *);
typedef void zu_pt_subscription_callback_t(const zu_pt_subscription_notification_t *);

/* How a group behaves; read by the first joiner of a group. */
typedef struct {
  int gs_version;
  unsigned short gs_sizeof_attributes;
  unsigned short gs_reserved0;
  int gs_client_version;
  int gs_num_phases;      /* 1: one-phase (approvals only); more: n-phase */
  int gs_source_reflection_num_phases;
  int gs_group_default_vote; /* the vote of a provider that fails: 1 approve, else reject */
  int gs_merge_control;
  int gs_time_limit;
  const char *gs_group_name;
  int gs_reserved1;
} zu_pt_group_attributes_t;

typedef struct zu_pt_join_request {
  zu_pt_group_attributes_t *gs_group_attributes;
  unsigned short gs_provider_instance_number;
  char gs_provider_local_name[32];
  zu_pt_n_phase_callback_t *gs_n_phase_protocol_callback;
  zu_pt_approved_callback_t *gs_protocol_approved_callback;
  zu_pt_rejected_callback_t *gs_protocol_rejected_callback;
  zu_pt_announcement_callback_t *gs_announcement_callback;
  zu_pt_merge_callback_t *gs_merge_callback;
  char gs_group_name[ZU_PT_MAX_GROUP_NAME + 1];
} zu_pt_join_request_t;

typedef struct {
  int gs_subscription_control; /* flag word */
  const char *gs_group_name;
  zu_pt_subscription_callback_t *gs_subscription_callback;
} zu_pt_subscribe_request_t;

typedef struct {
  int gs_num_phases; /* 1: approved at once; 2: an n-phase protocol */
  int gs_reserved;
  zu_pt_state_value_t gs_new_state_value;
} zu_pt_state_change_request_t;

/* The request that failed, by gs_protocol_type of the delayed error. */
typedef union {
  zu_pt_join_request_t join;
  zu_pt_subscribe_request_t subscribe;
  zu_pt_state_change_request_t change;
} zu_pt_failed_request_t;

typedef struct {
  int gs_notification_type;
  zu_pt_token_t gs_provider_token;
  int gs_protocol_type;
  int gs_delayed_return_code;
  zu_pt_failed_request_t *gs_failed_request;
} zu_pt_delayed_error_notification_t;

typedef void zu_pt_delayed_error_callback_t(const zu_pt_delayed_error_notification_t *);

typedef struct {
  int gs_responsiveness_type; /* 0: none */
  int gs_reserved[7];
} zu_pt_responsiveness_t;

/* Adapter information by address: in holds the IPv4 address (network order). */
typedef struct {
  unsigned int gs_address;
} zu_pt_adapter_info_request_t;

typedef struct {
  char *gs_interface_name; /* each text may be absent; owned by the library */
  char *gs_network_name;
  char *gs_network_type;
} zu_pt_adapter_info_answer_t;

/* Environment variable naming the service's socket, and its default. */
#define ZU_PT_SOCKET_ENV "ZU_PT_SOCKET"
#define ZU_PT_SOCKET_DEFAULT "/var/karv/zupts.sock"

int zu_pt_setup(int gs_client_version, int gs_max_groups, int *gs_socket,
                int gs_responsiveness_count, zu_pt_responsiveness_t *gs_responsiveness,
                int gs_reserved1, int gs_reserved2,
                zu_pt_delayed_error_callback_t *gs_delayed_error_callback, int gs_reserved3);
int zu_pt_get_adapter_info_by_addr(const zu_pt_adapter_info_request_t *in,
                                   zu_pt_adapter_info_answer_t *out);
int zu_pt_subscribe(zu_pt_token_t *token, const zu_pt_subscribe_request_t *request);
int zu_pt_unsubscribe(zu_pt_token_t token);
int zu_pt_join(zu_pt_token_t *token, const zu_pt_join_request_t *request);
int zu_pt_dispatch(int gs_block);
int zu_pt_vote(zu_pt_token_t token, int vote, const zu_pt_state_value_t *proposed,
               const zu_pt_provider_message_t *message, int default_vote);
int zu_pt_change_state_value(zu_pt_token_t token, const zu_pt_state_change_request_t *request);
int zu_pt_quit(void);

#ifdef __cplusplus
}
#endif
#endif
